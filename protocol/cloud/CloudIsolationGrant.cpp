#include "protocol/cloud/CloudIsolationGrant.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

std::optional<std::string> CloudIsolationGrant::policyToken() const {
    if (isolationPolicy && !isolationPolicy->empty()) return isolationPolicy;
    return std::nullopt;
}

Json CloudIsolationGrant::toJSON() const {
    return JSONFieldWriter()
        .boolean("allowed", allowed)
        .boolean("enabled", enabled)
        .boolean("team_shared", teamShared)
        .string("organization_id", organizationId)
        .string("denied_reason", deniedReason)
        .boolean("isolation_enabled", isolationEnabled)
        .string("isolation_policy", isolationPolicy)
        .take();
}

CloudIsolationGrant CloudIsolationGrant::fromJSON(const Json& json) {
    JSONFieldReader in(json, "CloudIsolationGrant");
    return CloudIsolationGrant{in.boolean("allowed"),
                               in.boolean("enabled"),
                               in.boolean("team_shared"),
                               in.optionalString("organization_id"),
                               in.optionalString("denied_reason"),
                               in.optionalBoolean("isolation_enabled"),
                               in.optionalString("isolation_policy")};
}

}  // namespace velto
