#pragma once

#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// A tool call's arguments as they go to an MCP server: the compact JSON text
// of an object or array, written once and spliced into the request line.
// Anything else, text that is not JSON among it, goes as {}.
class MCPToolArguments {
public:
    // A peer's text, parsed (within the usual depth) and written anew.
    // Implicit, as text is how callers have arguments.
    MCPToolArguments(const std::string& text);
    MCPToolArguments(const char* text) : MCPToolArguments(std::string(text)) {}
    // A value already decoded, written as it is.
    explicit MCPToolArguments(const Json& value);

    const std::string& text() const { return text_; }

private:
    std::string text_;
};

}  // namespace velto
