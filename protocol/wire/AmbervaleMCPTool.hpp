#pragma once

#include <optional>
#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// One tool a host MCP server offers, under the name the host publishes it by.
struct AmbervaleMCPTool {
    std::string serverId;
    std::string serverName;
    std::string name;
    std::string summary;
    // The tool's input schema as JSON text, not as a nested object.
    std::string inputSchemaJSON;
    std::string namespacedName;

    AmbervaleMCPTool() = default;
    // Without a namespaced name (or with an empty one) the tool is named
    // "<server's tool namespace>.<name>", the tool name keeping its case.
    AmbervaleMCPTool(std::string serverId, std::string serverName, std::string name, std::string summary,
                     std::string inputSchemaJSON, std::optional<std::string> namespacedName = std::nullopt);

    // Tools are told apart by the name the host offers them under.
    const std::string& id() const { return namespacedName; }

    bool operator==(const AmbervaleMCPTool&) const = default;

    Json toJSON() const;
    // Takes "namespacedName" as it stands; nothing is derived on reading.
    static AmbervaleMCPTool fromJSON(const Json& json);
};

}  // namespace velto
