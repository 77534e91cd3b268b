#pragma once

namespace velto {

class AmbervaleAgentServer;

// "simulators.list", "simulators.boot", "simulators.focus",
// "simulators.shutdown", "simulators.closeWindow" and the simulator app
// methods "apps.install", "apps.launch" and "apps.terminate": the simulator
// tool behind the agent port, run in the caller's teammate environment when
// the gates found one and in the host's otherwise. The tool runs on worker
// threads; the main actor reads the parameters, keeps the server's focus
// fields and capture target, and shapes the reply. A booted or focused
// simulator becomes the default capture target; one shut down or whose
// window was closed loses its capture session.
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
