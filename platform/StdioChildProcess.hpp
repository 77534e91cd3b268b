#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velto {

// A long-lived child the host talks to over its standard streams (an MCP
// server): three close-on-exec pipes, a process group of its own, default
// signal dispositions, an empty signal mask and nothing open above fd 2.
//
// The child asks the kernel for SIGKILL when the thread that started it ends
// (PR_SET_PDEATHSIG), so a host killed with SIGKILL takes its direct children
// along; start it on a thread that lives as long as the host. While it runs,
// its group is listed in RunningProcessGroups, so a stopping or crashing host
// ends it too.
//
// Destroying the object ends the child: its standard input closes, the group
// gets SIGTERM, and ChildReaper sends SIGKILL to what is left 2 s later and
// collects the leader.
class StdioChildProcess {
public:
    struct Options {
        // argv[0] is the program's path; it is not looked up in PATH.
        std::vector<std::string> argv;
        // The child's whole environment.
        std::map<std::string, std::string> environment;
        std::filesystem::path workingDirectory;
    };

    // Throws ProcessLaunchError when the program cannot be started.
    static std::shared_ptr<StdioChildProcess> start(const Options& options);
    ~StdioChildProcess();
    StdioChildProcess(const StdioChildProcess&) = delete;
    StdioChildProcess& operator=(const StdioChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Our ends of the child's standard streams. The input end does not block:
    // writers wait for room themselves, with a deadline.
    int standardInput() const { return stdin_; }
    int standardOutput() const { return stdout_; }
    // Hands over the standard-error end; the caller closes it.
    int takeStandardError();

    // Whether the child has ended (it is not collected before destruction).
    bool hasEnded() const { return waitForEnd(std::chrono::milliseconds(0)); }
    // Waits up to `limit` for the child to end; answers whether it has.
    bool waitForEnd(std::chrono::milliseconds limit) const;
    // Sends a signal to the child's whole process group. Safe from any thread.
    void signalGroup(int signal) const;

private:
    StdioChildProcess() = default;

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int listedSlot_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
};

}  // namespace velto
