#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace velto {

// Ends the process groups of children the host let go (MCP servers whose
// session closed) and collects their leaders, on one thread for the whole
// process. A group gets SIGTERM at once and SIGKILL once its grace has
// passed; only then is its leader collected, so that until the group has had
// its SIGKILL the leader's id (which names the group) cannot be taken by an
// unrelated process.
//
// Each leader is watched through its pidfd and collected with a wait for that
// one pid: a wait for any child would take statuses that other runners of the
// host wait for.
class ChildReaper {
public:
    static constexpr std::chrono::milliseconds kDefaultGrace{2000};

    static ChildReaper& shared();

    // Takes over a child: its pid (also its process group), an open pidfd
    // (closed here once the child is collected) and its RunningProcessGroups
    // slot (-1 for none), removed just before the leader is collected.
    void endGroup(pid_t pid, int pidfd, int listedSlot, std::chrono::milliseconds grace = kDefaultGrace);

    // Children taken over and not collected yet.
    std::size_t pendingCount() const;
    // Blocks until nothing is pending or `limit` has passed; answers whether
    // nothing is pending.
    bool waitUntilIdle(std::chrono::milliseconds limit) const;

private:
    using Clock = std::chrono::steady_clock;
    struct Ending {
        pid_t pid;
        int pidfd;
        int listedSlot;
        Clock::time_point killAt;
        bool killed = false;
        bool exited = false;
    };

    ChildReaper();
    [[noreturn]] void run();
    void wake();
    void step(std::vector<Ending>& endings);

    mutable std::mutex lock_;
    mutable std::condition_variable drained_;
    int wakeFd_ = -1;
    std::vector<Ending> added_;
    std::size_t pending_ = 0;
};

}  // namespace velto
