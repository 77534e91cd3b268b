#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/ProcessRunner.hpp"

namespace velto {

// A process that lsof showed listening on a TCP port, held by a pidfd.
//
// A pid read from lsof may belong to another process by the time it is
// signalled. The pin is taken first and lsof is asked again afterwards: if
// the pinned process still lives when lsof still lists its pid, lsof saw that
// very process, and every signal goes through the pidfd, which can never
// reach a later process that reuses the number. Shared by the listening-ports
// service and the host's own service-port hygiene.
class PortListenerPin {
public:
    // At most this much of a tool's standard output is read.
    static constexpr std::size_t kToolOutputLimit = 16 * 1024 * 1024;
    static constexpr std::chrono::seconds kToolTimeout{10};

    // The pids lsof lists as listening on a TCP port: above 1, in lsof's
    // order, duplicates kept. A tool that cannot be started or writes
    // anything but UTF-8 lists none.
    static std::vector<pid_t> listenerPIDs(int port, IProcessRunner& runner);

    // Whether lsof lists pid as listening on the TCP port, or on any TCP port
    // when port is absent.
    static bool listens(pid_t pid, std::optional<int> port, IProcessRunner& runner);

    // The standard output of a tool run with the time-out above, cut to the
    // limit at its last complete line; "" when the tool cannot be started.
    static std::string toolOutput(IProcessRunner& runner, std::vector<std::string> argv);

    // A tool's output cut to the limit at its last complete line.
    static std::string capped(std::string output);

    // Pins pid; none when the process is gone or cannot be pinned, and for
    // pid 1 and below, which are never signalled.
    static std::optional<PortListenerPin> pin(pid_t pid);

    PortListenerPin(PortListenerPin&& other) noexcept;
    PortListenerPin& operator=(PortListenerPin&& other) noexcept;
    PortListenerPin(const PortListenerPin&) = delete;
    PortListenerPin& operator=(const PortListenerPin&) = delete;
    ~PortListenerPin();

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_; }

    // The pinned process has not ended (a zombie counts as ended).
    bool isAlive() const;
    // Still alive and still listed by lsof on the port (or any TCP port).
    bool stillListens(std::optional<int> port, IProcessRunner& runner) const;
    // Sends a signal to the pinned process only: 0 or the errno value.
    int signal(int signal) const;
    // Waits for the pinned process to end, at most limit; whether it ended.
    bool waitForExit(std::chrono::milliseconds limit) const;

private:
    PortListenerPin(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

    pid_t pid_;
    int pidfd_;
};

}  // namespace velto
