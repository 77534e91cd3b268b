#include "MacAmbervaleKit/ssh/shell/ShellProcess.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "native/PtyShellSpawner.hpp"

namespace velto {

ShellProcess::~ShellProcess() {
    if (pidfd_ >= 0) ::close(pidfd_);
    if (notifyFd_ >= 0) ::close(notifyFd_);
}

bool ShellProcess::endedLocked() const {
    if (status_) return true;
    pollfd fd{pidfd_, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

bool ShellProcess::running() const {
    std::lock_guard lock(lock_);
    return !endedLocked();
}

std::optional<int> ShellProcess::exitStatus() const {
    std::lock_guard lock(lock_);
    return status_;
}

std::optional<ChildExit> ShellProcess::exit() const {
    std::lock_guard lock(lock_);
    return exit_;
}

pid_t ShellProcess::killTargetLocked() const {
    pid_t group = ::getpgid(pid_);
    if (group < 1) group = pid_;
    // A child that has not left the host's group yet (a spawn that fails
    // before its own session exists) is signalled alone, never the host's group.
    if (group == ::getpgrp()) return pid_;
    return -group;
}

bool ShellProcess::signalGroup(int signal) {
    std::lock_guard lock(lock_);
    // A zombie still holds its pid, so the group id cannot name strangers.
    if (status_) return false;
    return ::kill(killTargetLocked(), signal) == 0;
}

void ShellProcess::endProcessGroup() {
    {
        std::lock_guard lock(lock_);
        if (endedLocked()) return;
        endingTarget_ = killTargetLocked();
        ::kill(endingTarget_, SIGTERM);
    }
    scheduleKill_(weak_from_this(), std::chrono::steady_clock::now() + kTermGrace);
}

void ShellProcess::killGroupIfStillThere() {
    std::lock_guard lock(lock_);
    if (endingTarget_ != 0 && !endedLocked()) ::kill(endingTarget_, SIGKILL);
}

void ShellProcess::whenExited(std::function<void(int)> action) {
    std::unique_lock lock(lock_);
    if (status_) {
        int status = *status_;
        lock.unlock();
        action(status);
        return;
    }
    exitActions_.push_back(std::move(action));
}

std::optional<int> ShellProcess::waitForExit(std::chrono::milliseconds limit) const {
    std::unique_lock lock(lock_);
    if (!collected_.wait_for(lock, limit, [this] { return announced_; })) return std::nullopt;
    return status_;
}

bool ShellProcess::collect() {
    std::vector<std::function<void(int)>> actions;
    int status = -1;
    {
        std::lock_guard lock(lock_);
        if (status_) return true;
        int raw = 0;
        pid_t result = ::waitpid(pid_, &raw, WNOHANG);
        if (result == 0 || (result < 0 && errno == EINTR)) return false;
        status = result == pid_ ? decodeWaitStatus(raw) : -1;
        status_ = status;
        if (result == pid_) exit_ = ChildExit::ofWaitStatus(raw);
        ::close(pidfd_);
        pidfd_ = -1;
        actions.swap(exitActions_);
    }
    // The actions run before anyone is told, so a waiter that wakes up finds
    // their effects (the exit log line) already done.
    for (auto& action : actions) action(status);
    std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(notifyFd_, &one, sizeof one);
    {
        std::lock_guard lock(lock_);
        announced_ = true;
    }
    collected_.notify_all();
    return true;
}

}  // namespace velto
