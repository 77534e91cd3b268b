#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/github/GitHubREST.hpp"

namespace velto {
namespace {

using GitHubREST::DeviceCode;

// The message of the GitHubError that parse throws for reply, or "" when it throws none.
template <class Parse>
std::string refusal(Parse parse, const char* reply) {
    try {
        parse(reply);
    } catch (const GitHubError& error) {
        return error.what();
    }
    return "";
}

struct DeviceCase {
    const char* name;
    const char* reply;
    DeviceCode expected;
};

TEST(GitHubRESTDeviceFlow, DeviceCodeTakesDefaultsAndRaisesLowIntervals) {
    const std::string fallback = GitHubREST::verificationURL();
    const DeviceCase cases[] = {
        {"only codes", R"({"device_code":"d","user_code":"U-1"})", {"d", "U-1", fallback, 5, 900}},
        {"all given",
         R"({"device_code":"d","user_code":"U","verification_uri":"https://example.org/device","interval":9,"expires_in":600})",
         {"d", "U", "https://example.org/device", 9, 600}},
        {"interval 0 raised", R"({"device_code":"d","user_code":"U","interval":0})", {"d", "U", fallback, 1, 900}},
        {"short expiry raised", R"({"device_code":"d","user_code":"U","expires_in":10})", {"d", "U", fallback, 5, 30}},
        {"interval as text", R"({"device_code":"d","user_code":"U","interval":"7"})", {"d", "U", fallback, 7, 900}},
        {"unreadable interval", R"({"device_code":"d","user_code":"U","interval":"soon"})", {"d", "U", fallback, 5, 900}},
        {"uri not a text", R"({"device_code":"d","user_code":"U","verification_uri":3})", {"d", "U", fallback, 5, 900}},
    };
    for (const auto& c : cases) EXPECT_EQ(GitHubREST::parseDeviceCode(c.reply), c.expected) << c.name;
}

TEST(GitHubRESTDeviceFlow, DeviceCodeRefusesMissingFieldsAndNonObjects) {
    const struct {
        const char* reply;
        const char* message;
    } cases[] = {
        {R"({"device_code":"d","user_code":""})", "GitHub device-code response missing fields"},
        {R"({"user_code":"U"})", "GitHub device-code response missing fields"},
        {R"({"device_code":"d","user_code":"U","verification_uri":"not a url"})",
         "GitHub device-code response missing fields"},
        {R"(["device_code"])", "Invalid device-code JSON"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(GitHubREST::parseDeviceCode, c.reply), c.message) << c.reply;
    EXPECT_THROW(GitHubREST::parseDeviceCode("{not json"), DecodingError);
}

TEST(GitHubRESTDeviceFlow, TokenPollWaitsOnPendingAndSlowDownAndGivesTheToken) {
    const struct {
        const char* reply;
        std::optional<std::string> expected;
    } cases[] = {
        {R"({"error":"authorization_pending"})", std::nullopt},
        {R"({"error":"slow_down","interval":10})", std::nullopt},
        {R"({"access_token":"gho_abc","token_type":"bearer"})", "gho_abc"},
        {R"({"access_token":""})", std::nullopt},
        {R"({"access_token":5})", std::nullopt},
        {R"({"error":7,"access_token":"gho_x"})", "gho_x"},
        {R"([1,2])", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(GitHubREST::parseTokenPoll(c.reply), c.expected) << c.reply;
}

TEST(GitHubRESTDeviceFlow, TokenPollThrowsOtherErrorsWithTheirDescriptionOrCode) {
    const struct {
        const char* reply;
        const char* message;
    } cases[] = {
        {R"({"error":"expired_token"})", "expired_token"},
        {R"({"error":"access_denied","error_description":"The user said no"})", "The user said no"},
        {R"({"error":"access_denied","error_description":4})", "access_denied"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(GitHubREST::parseTokenPoll, c.reply), c.message) << c.reply;
}

}  // namespace
}  // namespace velto
