#pragma once

#include <cstdint>
#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// The error carried in a response. Every error reply of the agent port uses
// code -32000 (`kAgentErrorCode`).
struct AmbervaleRPCError {
    static constexpr std::int64_t kAgentErrorCode = -32000;

    std::int64_t code = 0;
    std::string message;

    bool operator==(const AmbervaleRPCError&) const = default;

    Json toJSON() const;
    static AmbervaleRPCError fromJSON(const Json& json);
};

}  // namespace velto
