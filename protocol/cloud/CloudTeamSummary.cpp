#include "protocol/cloud/CloudTeamSummary.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json CloudTeamSummary::toJSON() const {
    return JSONFieldWriter()
        .string("organization_id", organizationId)
        .string("organization_name", organizationName)
        .string("role", role)
        .take();
}

CloudTeamSummary CloudTeamSummary::fromJSON(const Json& json) {
    JSONFieldReader in(json, "CloudTeamSummary");
    return CloudTeamSummary{in.string("organization_id"), in.optionalString("organization_name"), in.string("role")};
}

}  // namespace velto
