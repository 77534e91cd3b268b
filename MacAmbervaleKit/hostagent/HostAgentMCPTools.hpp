#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/hostagent/HostAgentToolCall.hpp"
#include "protocol/wire/AmbervaleMCPTool.hpp"

namespace velto {

class MCPProcessProxy;

// The host MCP servers' tools as a job sees them: listed under their
// namespaced names, and called after checking on disk that the server is
// still enabled. Called from a job's own thread, which waits for the proxy.
class HostAgentMCPTools {
public:
    // serverFolder: where the server documents ("<id>.json") are kept.
    HostAgentMCPTools(MCPProcessProxy& proxy, std::function<std::filesystem::path()> serverFolder);

    std::vector<AmbervaleMCPTool> allTools() const;
    // Never throws: an unknown name, a disabled server or a failing call is an error result.
    HostAgentToolResult call(const std::string& name, const std::string& argumentsJSON) const;

private:
    MCPProcessProxy& proxy_;
    std::function<std::filesystem::path()> serverFolder_;
};

}  // namespace velto
