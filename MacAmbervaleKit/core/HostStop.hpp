#pragma once

#include <chrono>
#include <string>

#include "MacAmbervaleKit/core/BlockingWork.hpp"

namespace velto {

// The end of a stopping host's run. A job blocked on what another party
// decides (a program, a lock, a peer) may never end, and a process that
// joined its thread or freed what it resumes on would never end either; so
// a stop waits for blocked work only within a bound, then says in the log
// what it leaves and ends the process without running what would wait.
class HostStop {
public:
    // How long a stop waits for the work still under way once its ports
    // are closed: ample for a store write or a listing, far below what an
    // owner or a service manager waits before it kills the host.
    static constexpr std::chrono::seconds blockedWorkBound{5};

    // "stopping: 3 blocked jobs abandoned (party host, 2 of party …)": the
    // line the log gets for jobs left; at most a few kinds are named.
    static std::string abandonedLine(const BlockingWork::JobsUnderWay& jobs);

    // Waits for BlockingWork's jobs at most `bound` and returns when none is
    // left and `alsoLeft` is empty. Otherwise logs what is left (and waits
    // until the line is in the log file), ends the process groups listed in
    // RunningProcessGroups as the agent server's stop does, and ends the
    // process with `status` without exit handlers or static destructors.
    static void endOrAbandon(int status, std::chrono::milliseconds bound,
                             BlockingWork::JobsUnderWay alsoLeft = {});
};

}  // namespace velto
