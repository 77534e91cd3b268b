#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "MacAmbervaleKit/ssh/ChildExit.hpp"

namespace velto {

class ShellReaper;

// One interactive shell process as the host knows it, from its spawn until
// the reaper has collected it. Whoever holds the shell (an attach, the parked
// shell store) asks here whether it still runs and signals its process group
// through here, never by bare process id: once the reaper has collected the
// shell its pid may belong to someone else, and a zombie is no live shell.
// Thread-safe.
class ShellProcess : public std::enable_shared_from_this<ShellProcess> {
public:
    // How long a process group gets after SIGTERM before it gets SIGKILL.
    static constexpr std::chrono::milliseconds kTermGrace{80};

    ~ShellProcess();
    ShellProcess(const ShellProcess&) = delete;
    ShellProcess& operator=(const ShellProcess&) = delete;

    pid_t pid() const { return pid_; }

    // False as soon as the process has ended, zombie or collected.
    bool running() const;
    // The decoded status (exit code, or the signal's number) once collected.
    std::optional<int> exitStatus() const;
    // How it ended (the signal and core flag kept apart from an exit code),
    // once collected; none when it could not be collected.
    std::optional<ChildExit> exit() const;
    // Becomes readable once the process has been collected; for poll loops.
    int exitNotifyDescriptor() const { return notifyFd_; }

    // Sends a signal to the shell's process group, only while the shell has
    // not been collected (its process id then still names it). Answers
    // whether the signal was sent.
    bool signalGroup(int signal);
    // SIGTERM to the process group now and, when the shell is still there
    // kTermGrace later, SIGKILL. Returns at once; the reaper sends the second
    // signal. Does nothing once the shell has ended.
    void endProcessGroup();

    // Runs `action` with the status once the process has been collected: on
    // the reaper's thread, or on the caller's at once when that already
    // happened.
    void whenExited(std::function<void(int status)> action);
    // Blocks until the process has been collected or `limit` has passed.
    std::optional<int> waitForExit(std::chrono::milliseconds limit) const;

private:
    friend class ShellReaper;
    // Sends a shell's delayed SIGKILL at a time to come (the reaper's thread
    // does, while it watches the shell).
    using KillScheduler = std::function<void(std::weak_ptr<ShellProcess>, std::chrono::steady_clock::time_point)>;

    ShellProcess(pid_t pid, int pidfd, int notifyFd, KillScheduler scheduleKill)
        : pid_(pid), pidfd_(pidfd), notifyFd_(notifyFd), scheduleKill_(std::move(scheduleKill)) {}

    bool endedLocked() const;
    // What kill() gets to reach the shell's process group.
    pid_t killTargetLocked() const;
    // Reaper side: collect the ended process, or send the delayed SIGKILL.
    bool collect();
    void killGroupIfStillThere();

    const pid_t pid_;
    mutable std::mutex lock_;
    mutable std::condition_variable collected_;
    int pidfd_;
    int notifyFd_;
    const KillScheduler scheduleKill_;
    std::optional<int> status_;
    std::optional<ChildExit> exit_;
    bool announced_ = false;  // the exit actions have run and waiters may wake
    pid_t endingTarget_ = 0;
    std::vector<std::function<void(int)>> exitActions_;
};

}  // namespace velto
