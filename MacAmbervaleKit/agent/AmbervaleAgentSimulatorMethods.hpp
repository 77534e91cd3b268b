#pragma once

#include <span>
#include "MacAmbervaleKit/agent/AmbervaleAgentMethodEntry.hpp"

namespace velto {


// "simulators.list", "simulators.boot", "simulators.focus",
// "simulators.shutdown", "simulators.closeWindow" and the simulator app
// methods "apps.install", "apps.launch" and "apps.terminate": the simulator
// tool behind the agent port, run in the caller's teammate environment when
// the gates found one and in the host's otherwise. The tool runs on worker
// threads; the main actor reads the parameters, keeps the context's focus
// and capture target, and shapes the reply. A booted or focused
// simulator becomes the default capture target; one shut down or whose
// window was closed loses its capture session.
//
// Refusals of client text come from the simulator service itself (a udid,
// path or bundle identifier that starts with "-"), before any tool runs, and
// reach the client unchanged.
class AmbervaleAgentSimulatorMethods {
public:
    // The methods this group serves, for the dispatcher's table.
    static std::span<const AmbervaleAgentMethodEntry> methods();
};

}  // namespace velto
