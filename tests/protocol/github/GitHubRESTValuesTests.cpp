#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "protocol/github/GitHubREST.hpp"

namespace velto {
namespace {

struct IntCase {
    const char* name;
    Json value;
    std::optional<std::int64_t> expected;
};

TEST(GitHubRESTValues, IntValueReadsIntegersTruncatedFloatsAndSignedDigitTexts) {
    const double huge = 1e300;
    const IntCase cases[] = {
        {"integer", Json(42), 42},
        {"negative", Json(-7), -7},
        {"largest", Json(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max()},
        {"unsigned past range", Json(std::numeric_limits<std::uint64_t>::max()), std::nullopt},
        {"float truncated", Json(3.9), 3},
        {"negative float toward zero", Json(-3.9), -3},
        {"float past range", Json(huge), std::nullopt},
        {"float at 2^63", Json(9223372036854775808.0), std::nullopt},
        {"float at -2^63", Json(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min()},
        {"infinity", Json(std::numeric_limits<double>::infinity()), std::nullopt},
        {"not a number", Json(std::nan("")), std::nullopt},
        {"digits", Json("17"), 17},
        {"plus sign", Json("+7"), 7},
        {"minus sign", Json("-12"), -12},
        {"blank inside", Json(" 7"), std::nullopt},
        {"fraction text", Json("7.5"), std::nullopt},
        {"sign only", Json("-"), std::nullopt},
        {"digits past range", Json("99999999999999999999"), std::nullopt},
        {"bool", Json(true), std::nullopt},
        {"null", Json(nullptr), std::nullopt},
        {"object", Json::object(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(GitHubREST::intValue(c.value), c.expected) << c.name;
}

struct BoolCase {
    const char* name;
    Json value;
    bool fallback;
    bool expected;
};

TEST(GitHubRESTValues, BoolValueFollowsKindThenFallsBackOnlyWhenAbsentOrForeign) {
    const BoolCase cases[] = {
        {"true", Json(true), false, true},
        {"false", Json(false), true, false},
        {"zero", Json(0), true, false},
        {"non-zero", Json(-2), false, true},
        {"zero float", Json(0.0), true, false},
        {"float", Json(0.5), false, true},
        {"text 1", Json("1"), false, true},
        {"text TRUE", Json("TRUE"), false, true},
        {"text Yes", Json("Yes"), false, true},
        {"text no", Json("no"), true, false},
        {"text maybe", Json("maybe"), true, false},
        {"padded text is not trimmed", Json(" true"), true, false},
        {"empty text", Json(""), true, false},
        {"null takes fallback", Json(nullptr), true, true},
        {"array takes fallback", Json::array(), true, true},
        {"object takes fallback", Json::object(), false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(GitHubREST::boolValue(c.value, c.fallback), c.expected) << c.name;
}

TEST(GitHubRESTValues, ToolNameSetsSplitTheExtendedToolsIntoChangingAndReading) {
    EXPECT_EQ(GitHubREST::mutatingToolNames().size(), 12u);
    EXPECT_EQ(GitHubREST::readOnlyToolNames().size(), 5u);
    EXPECT_EQ(GitHubREST::extendedToolNames().size(), 17u);
    for (const auto& name : GitHubREST::readOnlyToolNames()) {
        EXPECT_FALSE(GitHubREST::mutatingToolNames().contains(name)) << name;
        EXPECT_TRUE(GitHubREST::extendedToolNames().contains(name)) << name;
    }
    for (const auto& name : {"list_dir", "read_file", "write_file", "run_terminal"}) {
        EXPECT_FALSE(GitHubREST::extendedToolNames().contains(name)) << name;
    }
    EXPECT_TRUE(GitHubREST::mutatingToolNames().contains("github_create_gist"));
    EXPECT_TRUE(GitHubREST::readOnlyToolNames().contains("fetch_url"));
}

TEST(GitHubRESTValues, DeviceFlowAddressesAreOnTheWebOriginAndScopesAreFixed) {
    EXPECT_EQ(GitHubREST::oauthScopes, "repo gist workflow read:org user:email");
    EXPECT_EQ(GitHubREST::oauthScopes.size(), 38u);
    EXPECT_TRUE(GitHubREST::deviceCodeURL().ends_with("/login/device/code"));
    EXPECT_TRUE(GitHubREST::accessTokenURL().ends_with("/login/oauth/access_token"));
    EXPECT_TRUE(GitHubREST::verificationURL().ends_with("/login/device"));
    const std::string web = GitHubREST::verificationURL().substr(0, GitHubREST::verificationURL().size() - 13);
    EXPECT_TRUE(web.starts_with("https://"));
    EXPECT_EQ(GitHubREST::deviceCodeURL(), web + "/login/device/code");
    EXPECT_TRUE(GitHubREST::apiBaseURL().starts_with("https://"));
    EXPECT_FALSE(GitHubREST::apiBaseURL().ends_with("/"));
    EXPECT_EQ(GitHubREST::maxFetchBytes, 250000u);
}

}  // namespace
}  // namespace velto
