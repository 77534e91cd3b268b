#include "protocol/cloud/CloudTeamMember.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json CloudTeamMember::toJSON() const {
    return JSONFieldWriter()
        .string("user_id", userId)
        .string("email", email)
        .string("role", role)
        .string("created_at", createdAt)
        .take();
}

CloudTeamMember CloudTeamMember::fromJSON(const Json& json) {
    JSONFieldReader in(json, "CloudTeamMember");
    return CloudTeamMember{in.string("user_id"), in.string("email"), in.string("role"), in.string("created_at")};
}

}  // namespace velto
