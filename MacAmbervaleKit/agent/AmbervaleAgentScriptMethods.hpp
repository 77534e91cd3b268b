#pragma once

#include <span>

#include "MacAmbervaleKit/agent/AmbervaleAgentMethodEntry.hpp"

namespace velto {


// "scripts.exec": an ad-hoc script run behind the agent port. The run blocks
// a worker thread for as long as the script takes; the main actor only reads
// the parameters and shapes the reply, so other connections are served
// meanwhile. A teammate's run is held to that teammate's jail roots and gets
// the environment the gates computed for it.
class AmbervaleAgentScriptMethods {
public:
    // "scripts.exec" and "scripts.run", over the context's scripts runner.
    static std::span<const AmbervaleAgentMethodEntry> methods();
};

}  // namespace velto
