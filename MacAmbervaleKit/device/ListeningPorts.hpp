#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MacAmbervaleKit/device/PortListenerPin.hpp"
#include "platform/ProcessRunner.hpp"
#include "protocol/wire/AmbervaleListeningPort.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {

// Which TCP ports of this machine have a listening process, and stopping the
// process behind one of them (a development server left running). Every
// call asks lsof afresh; nothing is kept between calls. The calls block while
// the tools run: call them off the main actor.
class ListeningPorts {
public:
    // The SSH, agent and media ports a host uses unless told otherwise.
    static const std::set<int>& defaultServicePorts();

    // Every failure of this service: domain "ListeningPorts", code 1.
    static Error error(const std::string& message);

    // The listening TCP ports, at most limit of them, sorted by port. Never
    // fails: a tool that cannot be started is logged and lists nothing.
    static std::vector<AmbervaleListeningPort> listListeningPorts(int limit,
                                                                  IProcessRunner& runner = ProcessRunner::shared());

    // lsof's field output (-F pcn): "p<pid>" starts a process, "c<name>"
    // names it, each "n<address>:<port>" is one of its listening sockets.
    // The first socket seen for a port wins; reading stops once limit
    // distinct ports are held. Lines of any other shape are skipped.
    static std::vector<AmbervaleListeningPort> parseLsofListeners(const std::string& output, int limit);

    // The port at the end of an lsof address ("127.0.0.1:3000",
    // "*:8080 (LISTEN)", "[::1]:5432"), or none.
    static std::optional<std::int64_t> portFromLsofName(const std::string& name);

    // The pids lsof lists as listening on the port (above 1, lsof's order).
    static std::vector<pid_t> listenerPIDs(int port, IProcessRunner& runner = ProcessRunner::shared());

    // The full executable path of a process (/proc/<pid>/exe, else the first
    // word of its command line, else what ps calls it); none when none of
    // them answers. Not cut to 15 characters like the kernel's short name.
    static std::optional<std::string> processCommandName(pid_t pid, IProcessRunner& runner = ProcessRunner::shared());

    // Whether the pinned process may be stopped for a request on port:
    // throws the refusal for this process itself, pid 1, a process of another
    // user, or a process whose executable's name holds a never-stop name.
    static void checkStopAllowed(const PortListenerPin& target, int port,
                                 IProcessRunner& runner = ProcessRunner::shared());

    // Stops the process that listens on port and answers its pid. Only a
    // process lsof lists on that port at that moment is ever signalled: a
    // named pid is taken when it is among them, else the first listener.
    // Refused before anything runs: ports outside 1024..65535, and the
    // protected ports together with the default service ports. SIGTERM, up
    // to 1 s for the port to free, then SIGKILL when the pinned process
    // still listens; a port still held at the end is a failure. mayStop,
    // when given, is asked about the pinned process before any signal and
    // throws its own refusal.
    using StopCheck = std::function<void(const PortListenerPin&)>;
    static pid_t stopPortListener(std::int64_t port, std::optional<std::int64_t> pid,
                                  const std::set<int>& protectedPorts = {},
                                  IProcessRunner& runner = ProcessRunner::shared(), const StopCheck& mayStop = {});
};

}  // namespace velto
