#pragma once

namespace velto {

class AmbervaleAgentServer;
class HostMCPServerStore;
class MCPProcessProxy;

// The host MCP servers behind the agent port: "mcp.list", "mcp.save",
// "mcp.delete", "mcp.tools" and "mcp.call". Store and secret work runs on
// workers (the keyring may wait), exchanges with the servers on the proxy's
// thread; the main actor only reads the parameters and shapes the reply.
class AmbervaleAgentMCPMethods {
public:
    // Routes the methods on the server's dispatcher, over the given store and
    // proxy (not owned, they must outlive the server) or else the host's own.
    static void route(AmbervaleAgentServer& server, HostMCPServerStore* store = nullptr,
                      MCPProcessProxy* proxy = nullptr);
};

}  // namespace velto
