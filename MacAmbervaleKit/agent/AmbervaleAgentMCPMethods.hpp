#pragma once

#include <span>

#include "protocol/wire/AmbervaleMCPServer.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentMethodEntry.hpp"

namespace velto {


// The host MCP servers behind the agent port: "mcp.list", "mcp.save",
// "mcp.delete", "mcp.tools" and "mcp.call". Store and secret work runs on
// workers (the keyring may wait), exchanges with the servers on the proxy's
// thread; the main actor only reads the parameters and shapes the reply.
//
// "mcp.list" shows the whole definitions to the owner alone (the PIN, no
// ticket): to anyone else a server's command and arguments, which may carry
// tokens, and the names of its secrets are left empty. The other methods
// never reach here for a teammate (AmbervaleAgentGates::ownerOnlyMethods).
class AmbervaleAgentMCPMethods {
public:
    // A server as anyone but the owner sees it: its name and state, with an
    // empty command and empty argument and variable lists, so a client still
    // reads a whole record.
    static AmbervaleMCPServer publicView(const AmbervaleMCPServer& server);

    // The methods over the context's MCP store and process proxy.
    static std::span<const AmbervaleAgentMethodEntry> methods();
};

}  // namespace velto
