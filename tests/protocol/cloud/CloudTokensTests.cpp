#include "protocol/cloud/CloudTokens.hpp"

#include <gtest/gtest.h>

#include "CloudRecordChecks.hpp"

namespace velto {
namespace {

const char* kFullCloudTokens = R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600,"token_type":"Bearer"})";

TEST(CloudTokens, RoundTripsAndReadsEveryKey) {
    test::expectRoundTrip<CloudTokens>(kFullCloudTokens);
    const CloudTokens tokens = CloudTokens::fromJSON(parseJSON(kFullCloudTokens));
    EXPECT_EQ(tokens, (CloudTokens{"at-1", "rt-1", 3600, "Bearer"}));
}

TEST(CloudTokens, EveryKeyIsRequiredAndSpelledExactly) {
    const std::vector<std::string> keys{"access_token", "refresh_token", "expires_in", "token_type"};
    test::expectRequiredKeys<CloudTokens>(kFullCloudTokens, keys);
    test::expectKeysMatchedExactly<CloudTokens>(kFullCloudTokens, keys, {});
}

TEST(CloudTokens, LifetimeMustBeAWholeNumberWithin64Bits) {
    for (const char* lifetime : {R"("3600")", "36.5", "9223372036854775808", "true"}) {
        Json json = parseJSON(kFullCloudTokens);
        json["expires_in"] = parseJSON(lifetime);
        EXPECT_THROW(CloudTokens::fromJSON(json), DecodingError) << lifetime;
    }
    Json largest = parseJSON(kFullCloudTokens);
    largest["expires_in"] = parseJSON("9223372036854775807");
    EXPECT_EQ(CloudTokens::fromJSON(largest).expiresIn, INT64_MAX);
}

TEST(CloudTokens, DecodingErrorsNameTheKeyButNeverATokenValue) {
    Json json = parseJSON(kFullCloudTokens);
    json["access_token"] = parseJSON(R"(["secret-access"])");
    json["refresh_token"] = "secret-refresh";
    try {
        CloudTokens::fromJSON(json);
        FAIL() << "decoded";
    } catch (const DecodingError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("access_token"), std::string::npos) << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace velto
