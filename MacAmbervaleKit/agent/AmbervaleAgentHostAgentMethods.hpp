#pragma once

#include <span>

#include "MacAmbervaleKit/agent/AmbervaleAgentMethodEntry.hpp"

namespace velto {


// "agent.hostStart", "agent.hostPoll" and "agent.hostCancel": coding-agent
// jobs behind the agent port. Under team isolation a connection with a
// ticket works in its teammate's Projects folder, and its jobs are its own:
// polls and cancels from anyone else reach nothing of them.
class AmbervaleAgentHostAgentMethods {
public:
    // The methods over the context's job runner.
    static std::span<const AmbervaleAgentMethodEntry> methods();
};

}  // namespace velto
