#include "protocol/proxy/DeviceProxyState.hpp"

#include <gtest/gtest.h>

#include "protocol/cloud/CloudRecordChecks.hpp"

namespace velto {
namespace {

const char* kFullDeviceProxyState =
    R"({"deviceId":"dev-1","profileId":"prof-1","appliedAt":"2025-03-04T05:06:07Z","lastError":"helper refused",)"
    R"("systemProxy":"applied","userScope":{"git":true,"ide":false,"env":true}})";

TEST(DeviceProxyState, KeyRules) {
    const std::vector<std::string> required{"deviceId", "systemProxy", "userScope"};
    const std::vector<std::string> optional{"profileId", "appliedAt", "lastError"};
    test::expectRoundTrip<DeviceProxyState>(kFullDeviceProxyState);
    test::expectRequiredKeys<DeviceProxyState>(kFullDeviceProxyState, required);
    test::expectOptionalKeys<DeviceProxyState>(kFullDeviceProxyState, optional);
    test::expectKeysMatchedExactly<DeviceProxyState>(kFullDeviceProxyState, required, optional);
}

TEST(DeviceProxyState, EveryScopeFlagIsRequired) {
    const char* scope = R"({"git":true,"ide":false,"env":true})";
    test::expectRequiredKeys<DeviceProxyState::UserScope>(scope, {"git", "ide", "env"});
    Json json = parseJSON(kFullDeviceProxyState);
    json["userScope"].erase("ide");
    EXPECT_THROW(DeviceProxyState::fromJSON(json), DecodingError);
}

}  // namespace
}  // namespace velto
