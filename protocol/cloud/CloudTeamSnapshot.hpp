#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/cloud/CloudTeamInvite.hpp"
#include "protocol/cloud/CloudTeamMember.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// The whole team as the owner's window shows it. An account without a team
// gets an empty object back, so every key is optional and the three lists
// default to empty (also when sent as null); the lists are always written.
struct CloudTeamSnapshot {
    std::optional<std::string> organizationId;
    std::optional<std::string> organizationName;
    // The signed-in account's role; "owner" and "admin" may switch private
    // workspaces on and off.
    std::optional<std::string> role;
    std::vector<CloudTeamMember> members;
    std::vector<CloudTeamInvite> invites;
    std::vector<CloudTeamInvite> pendingInvites;  // invites waiting for the signed-in account

    bool operator==(const CloudTeamSnapshot&) const = default;

    Json toJSON() const;
    static CloudTeamSnapshot fromJSON(const Json& json);
};

}  // namespace velto
