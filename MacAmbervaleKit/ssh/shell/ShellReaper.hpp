#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "MacAmbervaleKit/ssh/shell/ShellProcess.hpp"

namespace velto {

// Collects every interactive shell as soon as it ends, attached, parked or
// let go, so that no zombie piles up and none is taken for a live shell.
//
// It waits for its own children only: each shell is watched through a pidfd
// (readable once that process has ended) and collected with a wait for that
// one pid. A SIGCHLD handler with a wait for any child would take the exit
// statuses that the exec sessions and the process runner wait for, and a
// handler would make other threads' poll calls return EINTR.
//
// One thread for the whole process, started on first use and kept for its
// life; it also sends the delayed SIGKILL of ShellProcess::endProcessGroup.
class ShellReaper {
public:
    static ShellReaper& shared();

    // Starts watching a child of this process. When it cannot be watched the
    // child is killed and collected here and an Error of domain
    // "ProcessShell" is thrown.
    std::shared_ptr<ShellProcess> adopt(pid_t pid);

    // Shells started through adopt that have not been collected yet.
    std::size_t watchedCount() const;
    // Blocks until at most `count` shells are watched or `limit` has passed;
    // answers whether the count got there. A shell's waiters are woken a
    // moment before the reaper stops watching it, so this is what tells that
    // it is really off the list.
    bool waitUntilWatchedAtMost(std::size_t count, std::chrono::milliseconds limit) const;

private:
    using Clock = std::chrono::steady_clock;

    ShellReaper();
    void wake();
    void scheduleKill(std::weak_ptr<ShellProcess> process, Clock::time_point at);
    [[noreturn]] void run();
    void collectEnded(const std::vector<std::shared_ptr<ShellProcess>>& ready);
    void sendDueKills();
    int pollTimeout() const;

    mutable std::mutex lock_;
    mutable std::condition_variable watchedShrank_;
    int wakeFd_ = -1;
    std::vector<std::shared_ptr<ShellProcess>> watched_;
    std::vector<std::pair<Clock::time_point, std::weak_ptr<ShellProcess>>> kills_;
};

}  // namespace velto
