#pragma once

#include <string>

namespace velto {

// One function call a model round asked for.
struct HostAgentToolCall {
    // The provider's id, which pairs the result with the call in the next round.
    std::string id;
    std::string name;
    // As the model wrote it, normally a JSON object; may be empty.
    std::string argumentsJSON;

    bool operator==(const HostAgentToolCall&) const = default;
};

// What every tool answers: a text the model reads, and whether it reports a failure.
struct HostAgentToolResult {
    std::string text;
    bool isError = false;

    bool operator==(const HostAgentToolResult&) const = default;
};

}  // namespace velto
