#pragma once

namespace velto {

class AmbervaleAgentServer;

// "simulators.list", "simulators.boot", "simulators.shutdown" and the
// simulator app methods "apps.install", "apps.launch" and "apps.terminate":
// the simulator tool behind the agent port, run in the caller's teammate
// environment when the gates found one and in the host's otherwise. The
// tool runs on worker threads; the main actor only reads the parameters,
// keeps the server's focus fields and shapes the reply.
//
// Refusals of client text come from the simulator service itself (a udid,
// path or bundle identifier that starts with "-"), before any tool runs, and
// reach the client unchanged.
class AmbervaleAgentSimulatorMethods {
public:
    // Routes the methods on the server's dispatcher.
    static void route(AmbervaleAgentServer& server);
};

}  // namespace velto
