#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// A capability ticket the cloud issued for reaching one device. Absent
// scopes and an empty scope list are different answers and stay apart.
struct CloudCapabilityTicket {
    std::string ticket;
    std::string expiresAt;
    std::optional<std::int64_t> expiresIn;  // seconds
    std::string jti;
    std::optional<std::vector<std::string>> scopes;
    std::optional<std::string> deviceId;

    bool operator==(const CloudCapabilityTicket&) const = default;

    Json toJSON() const;
    static CloudCapabilityTicket fromJSON(const Json& json);
};

}  // namespace velto
