#pragma once

#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// The outcome of one call of a host MCP server's tool.
struct AmbervaleMCPCallResult {
    bool ok = false;
    // The result as text, or the error message.
    std::string text;
    bool isError = false;

    bool operator==(const AmbervaleMCPCallResult&) const = default;

    Json toJSON() const;
    static AmbervaleMCPCallResult fromJSON(const Json& json);
};

}  // namespace velto
