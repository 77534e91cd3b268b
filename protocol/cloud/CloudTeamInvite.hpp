#pragma once

#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// One open invite of a team; identified by `id`, which the revoke and accept
// paths carry.
struct CloudTeamInvite {
    std::string id;
    std::string email;
    std::string createdAt;
    std::string expiresAt;

    bool operator==(const CloudTeamInvite&) const = default;

    Json toJSON() const;
    static CloudTeamInvite fromJSON(const Json& json);
};

}  // namespace velto
