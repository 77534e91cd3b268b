#include "protocol/cloud/CloudJWKS.hpp"

#include <gtest/gtest.h>

#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

TEST(CloudJWKS, KeysAreRequiredAndEachKeysFieldsOptional) {
    const CloudJWKS set = CloudJWKS::fromJSON(
        parseJSON(R"({"keys":[{"kty":"OKP","crv":"Ed25519","x":"abc"},{"x":"def"},{"crv":null,"x":null},{}]})"));
    ASSERT_EQ(set.keys.size(), 4u);
    EXPECT_EQ(set.keys[0], (CloudJWKS::Key{"abc", "Ed25519"}));
    EXPECT_EQ(set.keys[1], (CloudJWKS::Key{"def", std::nullopt}));
    EXPECT_EQ(set.keys[2], CloudJWKS::Key{});
    EXPECT_TRUE(CloudJWKS::fromJSON(parseJSON(R"({"keys":[]})")).keys.empty());
    for (const char* text : {"{}", R"({"keys":null})", R"({"keys":{}})", R"({"keys":[1]})", R"({"keys":[{"x":1}]})",
                             R"({"keys":[{"crv":true}]})"}) {
        EXPECT_THROW(CloudJWKS::fromJSON(parseJSON(text)), DecodingError) << text;
    }
}

TEST(CloudJWKS, PolicySigningKeyChoice) {
    struct Case {
        const char* keys;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {R"([{"crv":"Ed25519","x":"ed"}])", "ed"},
        {R"([{"crv":"P-256","x":"p"},{"crv":"Ed25519","x":"ed"}])", "ed"},
        // The search stops at the first Ed25519 key; the fallback is the
        // first key of the set, which has no "x" here.
        {R"([{"crv":"Ed25519"},{"crv":"Ed25519","x":"later"}])", std::nullopt},
        {R"([{"crv":"Ed25519","x":""},{"crv":"Ed25519","x":"later"}])", std::nullopt},
        {R"([{"crv":"P-256","x":"p"},{"crv":"Ed25519"}])", "p"},
        {R"([{"crv":"P-256","x":"p"},{"crv":"X25519","x":"q"}])", "p"},
        {R"([{"x":"nocurve"},{"crv":"ed25519","x":"lower"}])", "nocurve"},  // curve names match exactly
        {R"([{"crv":"P-256","x":""},{"crv":"X25519","x":"q"}])", std::nullopt},
        {R"([])", std::nullopt},
    };
    for (const Case& c : cases) {
        const CloudJWKS set = CloudJWKS::fromJSON(parseJSON(std::string(R"({"keys":)") + c.keys + "}"));
        EXPECT_EQ(set.policySigningKey(), c.chosen) << c.keys;
    }
}

}  // namespace
}  // namespace velto
