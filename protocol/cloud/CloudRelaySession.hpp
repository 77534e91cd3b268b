#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// A relay session the cloud opened for a client: where on the relay each of
// the host's services is reached, and an optional capability ticket.
struct CloudRelaySession {
    std::string id;
    std::string host;
    std::int64_t sshPort = 0;
    std::int64_t agentPort = 0;
    std::int64_t mediaPort = 0;
    std::string expiresAt;
    std::optional<std::string> transport;
    std::optional<std::string> wsURL;
    std::optional<std::string> capabilityTicket;
    std::optional<std::string> capabilityExpiresAt;
    std::optional<std::string> capabilityJti;

    bool operator==(const CloudRelaySession&) const = default;

    Json toJSON() const;
    static CloudRelaySession fromJSON(const Json& json);
};

}  // namespace velto
