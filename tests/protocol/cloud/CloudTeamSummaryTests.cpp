#include "protocol/cloud/CloudTeamSummary.hpp"

#include <gtest/gtest.h>

#include "CloudRecordChecks.hpp"

namespace velto {
namespace {

TEST(CloudTeamSummary, KeyRules) {
    const char* full = R"({"organization_id":"org-1","organization_name":"Example","role":"admin"})";
    test::expectRoundTrip<CloudTeamSummary>(full);
    test::expectRequiredKeys<CloudTeamSummary>(full, {"organization_id", "role"});
    test::expectOptionalKeys<CloudTeamSummary>(full, {"organization_name"});
    test::expectKeysMatchedExactly<CloudTeamSummary>(full, {"organization_id", "role"}, {"organization_name"});
}

}  // namespace
}  // namespace velto
