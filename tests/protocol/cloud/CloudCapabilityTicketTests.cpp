#include "protocol/cloud/CloudCapabilityTicket.hpp"

#include <gtest/gtest.h>

#include "CloudRecordChecks.hpp"

namespace velto {
namespace {

const char* kFullCloudCapabilityTicket =
    R"({"ticket":"eyJ.ticket","expires_at":"2025-03-04T05:10:00Z","expires_in":600,"jti":"jti-1",)"
    R"("scopes":["ssh","agent"],"device_id":"dev-1"})";

TEST(CloudCapabilityTicket, KeyRules) {
    const std::vector<std::string> required{"ticket", "expires_at", "jti"};
    const std::vector<std::string> optional{"expires_in", "device_id"};
    test::expectRoundTrip<CloudCapabilityTicket>(kFullCloudCapabilityTicket);
    test::expectRequiredKeys<CloudCapabilityTicket>(kFullCloudCapabilityTicket, required);
    test::expectOptionalKeys<CloudCapabilityTicket>(kFullCloudCapabilityTicket, optional);
    test::expectOptionalListKeys<CloudCapabilityTicket>(kFullCloudCapabilityTicket, {"scopes"});
    test::expectKeysMatchedExactly<CloudCapabilityTicket>(kFullCloudCapabilityTicket, required, {"expires_in", "device_id", "scopes"});
}

TEST(CloudCapabilityTicket, AbsentScopesDifferFromNoScopes) {
    Json json = parseJSON(kFullCloudCapabilityTicket);
    json.erase("scopes");
    EXPECT_FALSE(CloudCapabilityTicket::fromJSON(json).scopes.has_value());
    json["scopes"] = Json::array();
    const auto scopes = CloudCapabilityTicket::fromJSON(json).scopes;
    ASSERT_TRUE(scopes.has_value());
    EXPECT_TRUE(scopes->empty());
}

}  // namespace
}  // namespace velto
