#include "protocol/proxy/DeviceProxyState.hpp"

#include <gtest/gtest.h>

#include "protocol/cloud/CloudRecordChecks.hpp"

namespace velto {
namespace {

const char* kFull =
    R"({"deviceId":"dev-1","profileId":"prof-1","appliedAt":"2025-03-04T05:06:07Z","lastError":"helper refused",)"
    R"("systemProxy":"applied","userScope":{"git":true,"ide":false,"env":true}})";

TEST(DeviceProxyState, KeyRules) {
    const std::vector<std::string> required{"deviceId", "systemProxy", "userScope"};
    const std::vector<std::string> optional{"profileId", "appliedAt", "lastError"};
    test::expectRoundTrip<DeviceProxyState>(kFull);
    test::expectRequiredKeys<DeviceProxyState>(kFull, required);
    test::expectOptionalKeys<DeviceProxyState>(kFull, optional);
    test::expectKeysMatchedExactly<DeviceProxyState>(kFull, required, optional);
}

TEST(DeviceProxyState, EveryScopeFlagIsRequired) {
    const char* scope = R"({"git":true,"ide":false,"env":true})";
    test::expectRequiredKeys<DeviceProxyState::UserScope>(scope, {"git", "ide", "env"});
    Json json = parseJSON(kFull);
    json["userScope"].erase("ide");
    EXPECT_THROW(DeviceProxyState::fromJSON(json), DecodingError);
}

}  // namespace
}  // namespace velto
