#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/wire/JSONDate.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// A host MCP server definition. Only the names of its environment variables
// travel here; their values stay in the secret store.
struct AmbervaleMCPServer {
    std::string id;
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> envKeys;
    bool enabled = false;
    std::string trustLevel;
    Date updatedAt;

    bool operator==(const AmbervaleMCPServer&) const = default;

    // "mcp." + the lower-cased name with each blank turned into "-".
    std::string toolNamespace() const;
    static std::string toolNamespace(std::string_view serverName);

    Json toJSON(JSONDateStyle style = JSONDateStyle::iso8601) const;
    static AmbervaleMCPServer fromJSON(const Json& json, JSONDateStyle style = JSONDateStyle::iso8601);
};

}  // namespace velto
