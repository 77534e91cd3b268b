#pragma once

#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// One member of a team; identified by `userId`, from which the member's SSH
// user name on this host is formed.
struct CloudTeamMember {
    std::string userId;
    std::string email;
    std::string role;
    std::string createdAt;

    bool operator==(const CloudTeamMember&) const = default;

    Json toJSON() const;
    static CloudTeamMember fromJSON(const Json& json);
};

}  // namespace velto
