#include "protocol/cloud/CloudTeamSnapshot.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json CloudTeamSnapshot::toJSON() const {
    return JSONFieldWriter()
        .string("organization_id", organizationId)
        .string("organization_name", organizationName)
        .string("role", role)
        .records("members", members, [](const CloudTeamMember& m) { return m.toJSON(); })
        .records("invites", invites, [](const CloudTeamInvite& i) { return i.toJSON(); })
        .records("pending_invites", pendingInvites, [](const CloudTeamInvite& i) { return i.toJSON(); })
        .take();
}

CloudTeamSnapshot CloudTeamSnapshot::fromJSON(const Json& json) {
    JSONFieldReader in(json, "CloudTeamSnapshot");
    return CloudTeamSnapshot{
        in.optionalString("organization_id"),
        in.optionalString("organization_name"),
        in.optionalString("role"),
        in.optionalRecords("members", &CloudTeamMember::fromJSON).value_or(std::vector<CloudTeamMember>{}),
        in.optionalRecords("invites", &CloudTeamInvite::fromJSON).value_or(std::vector<CloudTeamInvite>{}),
        in.optionalRecords("pending_invites", &CloudTeamInvite::fromJSON).value_or(std::vector<CloudTeamInvite>{}),
    };
}

}  // namespace velto
