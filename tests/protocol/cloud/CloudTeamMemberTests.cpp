#include "protocol/cloud/CloudTeamMember.hpp"

#include <gtest/gtest.h>

#include "CloudRecordChecks.hpp"

namespace velto {
namespace {

const char* kMember = R"({"user_id":"usr-2","email":"b@example.org","role":"member","created_at":"2025-01-01T00:00:00Z"})";

TEST(CloudTeamMember, KeyRules) {
    const std::vector<std::string> keys{"user_id", "email", "role", "created_at"};
    test::expectRoundTrip<CloudTeamMember>(kMember);
    test::expectRequiredKeys<CloudTeamMember>(kMember, keys);
    test::expectKeysMatchedExactly<CloudTeamMember>(kMember, keys, {});
}

}  // namespace
}  // namespace velto
