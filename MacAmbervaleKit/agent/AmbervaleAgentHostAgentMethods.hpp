#pragma once

#include <functional>

namespace velto {

class AmbervaleAgentServer;
class HostAgentRunner;

// "agent.hostStart", "agent.hostPoll" and "agent.hostCancel": coding-agent
// jobs behind the agent port. Under team isolation a connection with a
// ticket works in its teammate's Projects folder, and its jobs are its own:
// polls and cancels from anyone else reach nothing of them.
class AmbervaleAgentHostAgentMethods {
public:
    static void route(AmbervaleAgentServer& server, std::function<HostAgentRunner&()> runner);
};

}  // namespace velto
