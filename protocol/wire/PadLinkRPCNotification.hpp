#pragma once

#include <optional>
#include <string>

#include "protocol/wire/AmbervaleJSON.hpp"
#include "protocol/wire/PadLinkRPCEvent.hpp"

namespace velto {

// A JSON-RPC notification of the tablet link. `method` stays text so that a
// peer's event name this build does not know still decodes.
struct PadLinkRPCNotification {
    std::string jsonrpc;
    std::string method;
    std::optional<AmbervaleJSON::Object> params;

    PadLinkRPCNotification() = default;
    explicit PadLinkRPCNotification(PadLinkRPCEvent event, std::optional<AmbervaleJSON::Object> params = std::nullopt);

    Json toJSON() const;
    static PadLinkRPCNotification fromJSON(const Json& json);
};

}  // namespace velto
