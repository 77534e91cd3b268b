#include "MacAmbervaleKit/ssh/shell/ShellReaper.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <thread>

#include "native/PtyShellSpawner.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {

ShellReaper& ShellReaper::shared() {
    // Never destroyed: its thread runs for the life of the process.
    static ShellReaper* reaper = new ShellReaper();
    return *reaper;
}

ShellReaper::ShellReaper() {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw Error("ProcessShell", errno, std::string("eventfd failed: ") + std::strerror(errno));
    std::thread([this] { run(); }).detach();
}

std::shared_ptr<ShellProcess> ShellReaper::adopt(pid_t pid) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    int notifyFd = pidfd >= 0 ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    if (pidfd < 0 || notifyFd < 0) {
        const int error = errno;
        if (pidfd >= 0) ::close(pidfd);
        // A shell whose end nobody would notice must not run at all.
        ::kill(pid, SIGKILL);
        waitExitStatus(pid);
        throw Error("ProcessShell", error, std::string("cannot watch the shell: ") + std::strerror(error));
    }
    // The reaper is never destroyed, so a shell may keep hold of it.
    std::shared_ptr<ShellProcess> process(new ShellProcess(
        pid, pidfd, notifyFd, [this](std::weak_ptr<ShellProcess> shell, Clock::time_point at) {
            scheduleKill(std::move(shell), at);
        }));
    {
        std::lock_guard lock(lock_);
        watched_.push_back(process);
    }
    wake();
    return process;
}

std::size_t ShellReaper::watchedCount() const {
    std::lock_guard lock(lock_);
    return watched_.size();
}

bool ShellReaper::waitUntilWatchedAtMost(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(lock_);
    return watchedShrank_.wait_for(lock, limit, [&] { return watched_.size() <= count; });
}

void ShellReaper::wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wakeFd_, &one, sizeof one);
}

void ShellReaper::scheduleKill(std::weak_ptr<ShellProcess> process, Clock::time_point at) {
    {
        std::lock_guard lock(lock_);
        kills_.emplace_back(at, std::move(process));
    }
    wake();
}

int ShellReaper::pollTimeout() const {
    if (kills_.empty()) return -1;
    auto earliest = kills_.front().first;
    for (const auto& kill : kills_) earliest = std::min(earliest, kill.first);
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(wait, 0, INT_MAX));
}

void ShellReaper::run() {
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<ShellProcess>> polled;
    for (;;) {
        int timeout = -1;
        fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
        {
            std::lock_guard lock(lock_);
            // Only this thread closes a watched pidfd, so the numbers stay
            // valid until the next turn.
            polled = watched_;
            for (const auto& process : polled) fds.push_back(pollfd{process->pidfd_, POLLIN, 0});
            timeout = pollTimeout();
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) continue;
        if (fds[0].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto ignored = ::read(wakeFd_, &count, sizeof count);
        }
        std::vector<std::shared_ptr<ShellProcess>> ready;
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (fds[i + 1].revents != 0) ready.push_back(polled[i]);
        }
        collectEnded(ready);
        sendDueKills();
        polled.clear();
    }
}

void ShellReaper::collectEnded(const std::vector<std::shared_ptr<ShellProcess>>& ready) {
    for (const auto& process : ready) {
        if (!process->collect()) continue;
        {
            std::lock_guard lock(lock_);
            std::erase(watched_, process);
        }
        watchedShrank_.notify_all();
    }
}

void ShellReaper::sendDueKills() {
    std::vector<std::shared_ptr<ShellProcess>> due;
    {
        std::lock_guard lock(lock_);
        const auto now = Clock::now();
        for (const auto& [at, process] : kills_) {
            if (at > now) continue;
            if (auto alive = process.lock()) due.push_back(std::move(alive));
        }
        std::erase_if(kills_, [&](const auto& kill) { return kill.first <= now || kill.second.expired(); });
    }
    for (const auto& process : due) process->killGroupIfStillThere();
}

}  // namespace velto
