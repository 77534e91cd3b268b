#include "platform/ChildReaper.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "platform/RunningProcessGroups.hpp"

namespace velto {

ChildReaper& ChildReaper::shared() {
    // Never destroyed: the thread runs for the life of the process.
    static ChildReaper* reaper = new ChildReaper();
    return *reaper;
}

ChildReaper::ChildReaper() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { run(); }).detach();
}

void ChildReaper::endGroup(pid_t pid, int pidfd, int listedSlot, std::chrono::milliseconds grace) {
    ::kill(-pid, SIGTERM);
    {
        std::lock_guard guard(lock_);
        added_.push_back(Ending{pid, pidfd, listedSlot, Clock::now() + grace});
        ++pending_;
    }
    wake();
}

std::size_t ChildReaper::pendingCount() const {
    std::lock_guard guard(lock_);
    return pending_;
}

bool ChildReaper::waitUntilIdle(std::chrono::milliseconds limit) const {
    std::unique_lock guard(lock_);
    return drained_.wait_for(guard, limit, [this] { return pending_ == 0; });
}

void ChildReaper::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

void ChildReaper::run() {
    std::vector<Ending> endings;
    for (;;) {
        {
            std::lock_guard guard(lock_);
            std::move(added_.begin(), added_.end(), std::back_inserter(endings));
            added_.clear();
        }
        step(endings);
    }
}

// One round: wait for an exit, a new child or the next SIGKILL deadline, then
// send what is due and collect what may be collected.
void ChildReaper::step(std::vector<Ending>& endings) {
    std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
    int timeout = -1;
    const auto now = Clock::now();
    for (const auto& ending : endings) {
        if (!ending.exited) fds.push_back({ending.pidfd, POLLIN, 0});
        if (!ending.killed) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(ending.killAt - now).count();
            const int wait = static_cast<int>(std::max<std::int64_t>(0, left));
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
    }
    ::poll(fds.data(), fds.size(), timeout);
    std::uint64_t drained;
    while (::read(wakeFd_, &drained, sizeof drained) > 0) {
    }
    std::size_t index = 1;
    for (auto& ending : endings) {
        if (!ending.exited && index < fds.size() && fds[index++].revents != 0) ending.exited = true;
        if (!ending.killed && Clock::now() >= ending.killAt) {
            // The leader is at worst a zombie here, so its id still names this group.
            ::kill(-ending.pid, SIGKILL);
            ending.killed = true;
        }
    }
    std::size_t collected = 0;
    std::erase_if(endings, [&](const Ending& ending) {
        if (!ending.killed || !ending.exited) return false;
        if (ending.listedSlot >= 0) RunningProcessGroups::remove(ending.listedSlot);
        while (::waitpid(ending.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::close(ending.pidfd);
        ++collected;
        return true;
    });
    if (collected == 0) return;
    std::lock_guard guard(lock_);
    pending_ -= collected;
    if (pending_ == 0) drained_.notify_all();
}

}  // namespace velto
