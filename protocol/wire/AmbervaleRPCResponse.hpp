#pragma once

#include <optional>
#include <string>

#include "protocol/wire/AmbervaleJSON.hpp"
#include "protocol/wire/AmbervaleRPCError.hpp"

namespace velto {

// The response envelope. The agent server sets exactly one of result and
// error. A result that is the null value is written as "result": null and
// reads back as no result at all.
struct AmbervaleRPCResponse {
    std::string jsonrpc = "2.0";
    std::string id;
    std::optional<AmbervaleJSON> result;
    std::optional<AmbervaleRPCError> error;

    AmbervaleRPCResponse() = default;
    AmbervaleRPCResponse(std::string id, std::optional<AmbervaleJSON> result,
                         std::optional<AmbervaleRPCError> error = std::nullopt);

    bool operator==(const AmbervaleRPCResponse&) const = default;

    Json toJSON() const;
    static AmbervaleRPCResponse fromJSON(const Json& json);
};

}  // namespace velto
