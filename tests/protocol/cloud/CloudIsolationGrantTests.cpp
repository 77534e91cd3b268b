#include "protocol/cloud/CloudIsolationGrant.hpp"

#include <gtest/gtest.h>

#include "CloudRecordChecks.hpp"

namespace velto {
namespace {

const char* kGrant =
    R"({"allowed":true,"enabled":true,"team_shared":false,"organization_id":"org-1","denied_reason":"not an admin",)"
    R"("isolation_enabled":true,"isolation_policy":"eyJ.grant"})";

TEST(CloudIsolationGrant, KeyRules) {
    const std::vector<std::string> required{"allowed", "enabled", "team_shared"};
    const std::vector<std::string> optional{"organization_id", "denied_reason", "isolation_enabled",
                                            "isolation_policy"};
    test::expectRoundTrip<CloudIsolationGrant>(kGrant);
    test::expectRequiredKeys<CloudIsolationGrant>(kGrant, required);
    test::expectOptionalKeys<CloudIsolationGrant>(kGrant, optional);
    test::expectKeysMatchedExactly<CloudIsolationGrant>(kGrant, required, optional);
}

TEST(CloudIsolationGrant, AnEmptyPolicyIsKeptButIsNoPolicyToken) {
    Json json = parseJSON(kGrant);
    json["isolation_policy"] = "";
    const CloudIsolationGrant empty = CloudIsolationGrant::fromJSON(json);
    EXPECT_EQ(empty.isolationPolicy, "");
    EXPECT_FALSE(empty.policyToken());
    json.erase("isolation_policy");
    EXPECT_FALSE(CloudIsolationGrant::fromJSON(json).policyToken());
    EXPECT_EQ(CloudIsolationGrant::fromJSON(parseJSON(kGrant)).policyToken(), "eyJ.grant");
}

}  // namespace
}  // namespace velto
