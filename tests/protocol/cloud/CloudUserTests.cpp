#include "protocol/cloud/CloudUser.hpp"

#include <gtest/gtest.h>

#include "CloudRecordChecks.hpp"

namespace velto {
namespace {

const char* kFullCloudUser =
    R"({"id":"usr-1","email":"Owner@Example.org ","role":"member","disabled":false,)"
    R"("created_at":"2025-01-02T03:04:05.678Z",)"
    R"("team":{"organization_id":"org-1","organization_name":"Example","role":"owner"}})";

TEST(CloudUser, RoundTripsWithTextsKeptVerbatim) {
    test::expectRoundTrip<CloudUser>(kFullCloudUser);
    const CloudUser user = CloudUser::fromJSON(parseJSON(kFullCloudUser));
    EXPECT_EQ(user.email, "Owner@Example.org ");
    EXPECT_EQ(user.createdAt, "2025-01-02T03:04:05.678Z");
    ASSERT_TRUE(user.team);
    EXPECT_EQ(user.team->role, "owner");
}

TEST(CloudUser, KeyRules) {
    const std::vector<std::string> required{"id", "email", "role", "disabled", "created_at"};
    test::expectRequiredKeys<CloudUser>(kFullCloudUser, required);
    test::expectOptionalKeys<CloudUser>(kFullCloudUser, {"team"});
    test::expectKeysMatchedExactly<CloudUser>(kFullCloudUser, required, {"team"});
}

TEST(CloudUser, ATeamWithoutItsRoleFailsTheWholeAccount) {
    Json json = parseJSON(kFullCloudUser);
    json["team"].erase("role");
    EXPECT_THROW(CloudUser::fromJSON(json), DecodingError);
}

}  // namespace
}  // namespace velto
