#include "protocol/cloud/CloudUser.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json CloudUser::toJSON() const {
    JSONFieldWriter out;
    out.string("id", id).string("email", email).string("role", role).boolean("disabled", disabled);
    out.string("created_at", createdAt);
    if (team) out.value("team", team->toJSON());
    return out.take();
}

CloudUser CloudUser::fromJSON(const Json& json) {
    JSONFieldReader in(json, "CloudUser");
    return CloudUser{in.string("id"),
                     in.string("email"),
                     in.string("role"),
                     in.boolean("disabled"),
                     in.string("created_at"),
                     in.optionalRecord("team", &CloudTeamSummary::fromJSON)};
}

}  // namespace velto
