#pragma once

#include <optional>
#include <string>

#include "protocol/wire/AmbervaleJSON.hpp"
#include "protocol/wire/AmbervaleRPCMethod.hpp"

namespace velto {

// The request envelope a client sends on the agent port. `method` is kept as
// text: a name outside the vocabulary still decodes, only the lookup fails.
struct AmbervaleRPCRequest {
    std::string jsonrpc = "2.0";
    std::string id;
    std::string method;
    std::optional<AmbervaleJSON::Object> params;
    std::optional<std::string> pin;

    AmbervaleRPCRequest() = default;
    AmbervaleRPCRequest(std::string id, AmbervaleRPCMethod method,
                        std::optional<AmbervaleJSON::Object> params = std::nullopt,
                        std::optional<std::string> pin = std::nullopt);
    AmbervaleRPCRequest(std::string id, std::string method,
                        std::optional<AmbervaleJSON::Object> params = std::nullopt,
                        std::optional<std::string> pin = std::nullopt);

    bool operator==(const AmbervaleRPCRequest&) const = default;

    Json toJSON() const;
    static AmbervaleRPCRequest fromJSON(const Json& json);
};

}  // namespace velto
