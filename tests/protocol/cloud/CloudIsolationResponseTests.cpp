#include "protocol/cloud/CloudIsolationResponse.hpp"

#include <gtest/gtest.h>

#include "CloudRecordChecks.hpp"

namespace velto {
namespace {

const char* kFullCloudIsolationResponse =
    R"({"device":{"id":"dev-1","machine_id":"m","display_name":"Studio","hostname":"h","app_version":"1.0",)"
    R"("online":true,"accepting":true,"created_at":"2025-01-01T00:00:00Z","isolation_policy":"eyJ.device"},)"
    R"("grant":{"allowed":true,"enabled":true,"team_shared":false,"isolation_policy":"eyJ.grant"}})";

TEST(CloudIsolationResponse, BothPartsAreRequiredAndDecodeByTheirOwnRules) {
    test::expectRoundTrip<CloudIsolationResponse>(kFullCloudIsolationResponse);
    test::expectRequiredKeys<CloudIsolationResponse>(kFullCloudIsolationResponse, {"device", "grant"});
    test::expectKeysMatchedExactly<CloudIsolationResponse>(kFullCloudIsolationResponse, {"device", "grant"}, {});
    const CloudIsolationResponse response = CloudIsolationResponse::fromJSON(parseJSON(kFullCloudIsolationResponse));
    EXPECT_EQ(response.device.isolationPolicy, "eyJ.device");
    EXPECT_EQ(response.grant.policyToken(), "eyJ.grant");

    Json badDevice = parseJSON(kFullCloudIsolationResponse);
    badDevice["device"].erase("created_at");
    Json badGrant = parseJSON(kFullCloudIsolationResponse);
    badGrant["grant"]["allowed"] = "yes";
    EXPECT_THROW(CloudIsolationResponse::fromJSON(badDevice), DecodingError);
    EXPECT_THROW(CloudIsolationResponse::fromJSON(badGrant), DecodingError);
}

}  // namespace
}  // namespace velto
