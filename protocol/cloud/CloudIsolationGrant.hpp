#pragma once

#include <optional>
#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// The cloud's answer to switching private workspaces on or off for a host.
struct CloudIsolationGrant {
    bool allowed = false;
    bool enabled = false;
    bool teamShared = false;
    std::optional<std::string> organizationId;
    std::optional<std::string> deniedReason;
    std::optional<bool> isolationEnabled;
    std::optional<std::string> isolationPolicy;

    bool operator==(const CloudIsolationGrant&) const = default;

    // The policy to apply: an empty token is kept as sent but is no policy.
    std::optional<std::string> policyToken() const;

    Json toJSON() const;
    static CloudIsolationGrant fromJSON(const Json& json);
};

}  // namespace velto
