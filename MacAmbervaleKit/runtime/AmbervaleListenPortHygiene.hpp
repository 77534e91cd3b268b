#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/ProcessRunner.hpp"

namespace velto {

// Finds the processes that listen on the service ports before the host binds
// them, tells leftover shells (orphans, safe to stop unasked) from everything
// else, and stops processes on request. No state: every operation asks lsof
// and ps afresh. The runner parameter lets tests script those tools.
class AmbervaleListenPortHygiene {
public:
    struct Holder {
        pid_t pid = 0;
        // What ps reports as the command, or "pid <pid>" when it reports nothing.
        std::string command;
        int port = 0;
        // An orphaned shell: may be stopped without asking.
        bool autoSafe = false;

        bool operator==(const Holder&) const = default;
        // "2222-1234"
        std::string id() const;
        // "zsh (pid 4242) on :2222"
        std::string summary() const;
    };

    // The listeners of one port, in lsof's order; none for a port outside 1..65535.
    static std::vector<Holder> holders(int port, IProcessRunner& runner = ProcessRunner::shared());

    // One holder per process over all the ports, sorted by port, then pid.
    static std::vector<Holder> holdersOfPorts(const std::vector<int>& ports,
                                              IProcessRunner& runner = ProcessRunner::shared());

    // Stops the auto-safe holders of the ports and answers how many there were.
    static int reclaimAutoSafe(const std::vector<int>& ports, IProcessRunner& runner = ProcessRunner::shared());

    // SIGTERM, 250 ms, SIGKILL to the survivors, 150 ms. Pid 1 and below and
    // this process are never touched. Just before its SIGTERM each process is
    // pinned (pidfd) and checked to still listen on a TCP port: the pid came
    // from an earlier query, possibly minutes earlier while the owner was
    // asked, and may since belong to an unrelated process. Blocks the caller.
    static void freeListenPort(const std::vector<pid_t>& pids, IProcessRunner& runner = ProcessRunner::shared());

    // The pids lsof lists as listening on the port (above 1, in lsof's order).
    static std::vector<pid_t> listeningPIDs(int port, IProcessRunner& runner = ProcessRunner::shared());

    // True only for a parent of 1 and a command whose last path component,
    // lower-cased, is exactly "zsh", "bash" or "sh".
    static bool isAutoSafe(const std::string& command, std::optional<pid_t> parent);
};

}  // namespace velto
