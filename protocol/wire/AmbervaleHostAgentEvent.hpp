#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// One event of a host agent job, at its position in the job's event list.
struct AmbervaleHostAgentEvent {
    std::int64_t index = 0;
    // Chosen by the host agent; the record accepts any word.
    std::string kind;
    std::optional<std::string> text;
    std::optional<std::string> toolName;
    std::optional<std::string> toolCallId;
    std::optional<bool> isError;

    // Events are told apart by their position, not their content.
    std::int64_t id() const { return index; }

    bool operator==(const AmbervaleHostAgentEvent&) const = default;

    Json toJSON() const;
    static AmbervaleHostAgentEvent fromJSON(const Json& json);
};

}  // namespace velto
