#include "protocol/cloud/CloudTeamInvite.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json CloudTeamInvite::toJSON() const {
    return JSONFieldWriter()
        .string("id", id)
        .string("email", email)
        .string("created_at", createdAt)
        .string("expires_at", expiresAt)
        .take();
}

CloudTeamInvite CloudTeamInvite::fromJSON(const Json& json) {
    JSONFieldReader in(json, "CloudTeamInvite");
    return CloudTeamInvite{in.string("id"), in.string("email"), in.string("created_at"), in.string("expires_at")};
}

}  // namespace velto
