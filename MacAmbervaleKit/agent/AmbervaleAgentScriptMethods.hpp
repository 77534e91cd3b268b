#pragma once

#include <memory>

namespace velto {

class AmbervaleAgentServer;
class ITeamIsolation;

// "scripts.exec": an ad-hoc script run behind the agent port. The run blocks
// a worker thread for as long as the script takes; the main actor only reads
// the parameters and shapes the reply, so other connections are served
// meanwhile. A teammate's run is held to that teammate's jail roots and gets
// the environment the gates computed for it.
class AmbervaleAgentScriptMethods {
public:
    // isolation: the server's team isolation (the runner reads a teammate's
    // roots from it on a worker thread, so it shares ownership); none means
    // never armed.
    static void route(AmbervaleAgentServer& server, std::shared_ptr<ITeamIsolation> isolation);
};

}  // namespace velto
