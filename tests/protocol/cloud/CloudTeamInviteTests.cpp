#include "protocol/cloud/CloudTeamInvite.hpp"

#include <gtest/gtest.h>

#include "CloudRecordChecks.hpp"

namespace velto {
namespace {

const char* kInvite =
    R"({"id":"inv-1","email":"c@example.org","created_at":"2025-01-01T00:00:00Z",)"
    R"("expires_at":"2025-01-08T00:00:00Z"})";

TEST(CloudTeamInvite, KeyRules) {
    const std::vector<std::string> keys{"id", "email", "created_at", "expires_at"};
    test::expectRoundTrip<CloudTeamInvite>(kInvite);
    test::expectRequiredKeys<CloudTeamInvite>(kInvite, keys);
    test::expectKeysMatchedExactly<CloudTeamInvite>(kInvite, keys, {});
}

TEST(CloudTeamInvite, InvitesDifferingOnlyInExpiryAreUnequalButTheSameInvite) {
    CloudTeamInvite a = CloudTeamInvite::fromJSON(parseJSON(kInvite));
    CloudTeamInvite b = a;
    b.expiresAt = "2025-02-01T00:00:00Z";
    EXPECT_NE(a, b);
    EXPECT_EQ(a.id, b.id);
}

}  // namespace
}  // namespace velto
