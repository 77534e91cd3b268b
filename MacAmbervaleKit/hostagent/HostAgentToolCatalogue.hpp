#pragma once

#include <string>
#include <utility>
#include <vector>

#include "protocol/wire/AmbervaleMCPTool.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// The tool definitions a model is shown, in the chat form of function tools.
namespace HostAgentToolCatalogue {

// A definition whose parameters are given by name and JSON type only;
// "required" is left out when empty.
Json toolSchema(const std::string& name, const std::string& description,
                const std::vector<std::pair<std::string, std::string>>& properties,
                const std::vector<std::string>& required);

// The 21 built-in tools, always in the same order.
Json toolSchemas();

// An MCP tool under its namespaced name; a schema text that is not a JSON
// object or array gives an empty object schema.
Json mcpToolDefinition(const AmbervaleMCPTool& tool);

}  // namespace HostAgentToolCatalogue
}  // namespace velto
