#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "protocol/github/GitHubREST.hpp"
#include "protocol/github/GitHubStandIn.hpp"
#include "protocol/http/HTTPURL.hpp"

namespace velto {
namespace {

using GitHubREST::ToolResult;

const std::string kMarker = "\n…(truncated at 250000 bytes)";

class GitHubRESTFetch : public ::testing::Test {
protected:
    ToolResult fetch(const std::string& url) { return GitHubREST::fetchURL(url, client); }
    std::string at(const std::string& path, const char* listener = "tls") const {
        return standIn.origin(listener) + path;
    }
    std::size_t requestsTo(const char* listener) {
        std::size_t count = 0;
        for (const Json& request : standIn.requests()) count += request["listener"] == listener;
        return count;
    }

    test::GitHubStandIn standIn;
    HTTPClient client{HTTPClient::Options{standIn.caFile()}};
};

TEST_F(GitHubRESTFetch, AnswersFollowTheStatusSizeAndEncodingOfTheBody) {
    const struct {
        const char* name;
        std::string url;
        ToolResult expected;
    } cases[] = {
        {"trimmed", " \n" + at("/bytes/5") + "\t\n", {"aaaaa", false}},
        {"capital scheme", "HTTPS" + at("/bytes/3").substr(5), {"aaa", false}},
        {"404", at("/status/404"), {"HTTP 404", true}},
        {"204 without body", at("/status/204"), {"", false}},
        {"exactly the limit", at("/bytes/250000"), {std::string(250000, 'a'), false}},
        {"one byte over", at("/bytes/250001"), {std::string(250000, 'a') + kMarker, false}},
        // The cut would split "é": it moves back to before the character.
        {"cut inside a character", at("/utf8/250000"), {std::string(249999, 'a') + kMarker, false}},
        {"character ending at the cut", at("/utf8/249999"), {std::string(249998, 'a') + "é" + kMarker, false}},
        {"binary", at("/binary"), {"Non-UTF8 body (1000 bytes)", true}},
    };
    for (const auto& c : cases) {
        const ToolResult result = fetch(c.url);
        EXPECT_EQ(result.isError, c.expected.isError) << c.name << ": " << result.text.substr(0, 200);
        EXPECT_TRUE(result.text == c.expected.text) << c.name << ": " << result.text.substr(0, 200);
    }
}

TEST_F(GitHubRESTFetch, OnlyHTTPSAddressesAreFetchedAndOthersAreNeverSent) {
    const struct {
        std::string url;
        const char* message;
    } cases[] = {
        {"", "Provide an http(s) URL"},
        {"   ", "Provide an http(s) URL"},
        {"ftp://127.0.0.1/file", "Provide an http(s) URL"},
        {"file:///etc/passwd", "Provide an http(s) URL"},
        {"not a url", "Provide an http(s) URL"},
        {at("/bytes/1", "plain"), "Only https URLs are allowed"},
        {"HTTP" + at("/bytes/1", "plain").substr(4), "Only https URLs are allowed"},
    };
    for (const auto& c : cases) EXPECT_EQ(fetch(c.url), (ToolResult{c.message, true})) << c.url;
    EXPECT_EQ(standIn.requests().size(), 0u);
}

TEST_F(GitHubRESTFetch, SendsOnlyItsUserAgentAndAsksForNoCompression) {
    ASSERT_EQ(fetch(at("/bytes/1")), (ToolResult{"a", false}));
    const Json requests = standIn.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string host = HTTPURL::parse(standIn.origin())->host + ":" + HTTPURL::parse(standIn.origin())->port;
    EXPECT_EQ(requests[0]["method"], "GET");
    const Json expected = Json::array({Json::array({"Host", host}),
                                       Json::array({"User-Agent", "Velto/0.4 (agent fetch_url)"}),
                                       Json::array({"Accept-Encoding", "identity"})});
    EXPECT_EQ(requests[0]["headers"], expected);
}

TEST_F(GitHubRESTFetch, AnUntrustedCertificateIsATransportFailure) {
    const ToolResult result = fetch(at("/bytes/1", "untrusted"));
    EXPECT_TRUE(result.isError);
    EXPECT_FALSE(result.text.empty());
    EXPECT_EQ(requestsTo("untrusted"), 0u);
}

TEST_F(GitHubRESTFetch, RedirectsAreFollowedOverHTTPSOnly) {
    const std::string toBytes = at("/bytes/4");
    EXPECT_EQ(fetch(at("/redirect?to=" + urlQueryValue(toBytes) + "&status=301")), (ToolResult{"aaaa", false}));

    const std::string toPlain = at("/bytes/4", "plain");
    const ToolResult refused = fetch(at("/redirect?to=" + urlQueryValue(toPlain)));
    EXPECT_TRUE(refused.isError);
    EXPECT_TRUE(refused.text.find("non-https") != std::string::npos) << refused.text;
    EXPECT_EQ(requestsTo("plain"), 0u);
}

TEST_F(GitHubRESTFetch, ARedirectLoopEndsAfterFiveHops) {
    std::string url = at("/bytes/2");
    for (int hop = 0; hop < 6; ++hop) url = at("/redirect?to=" + urlQueryValue(url));
    const ToolResult result = fetch(url);
    EXPECT_TRUE(result.isError);
    EXPECT_EQ(result.text, "Too many redirects.");
    EXPECT_EQ(standIn.requests().size(), 6u);
}

TEST_F(GitHubRESTFetch, AGigabyteBodyIsAnsweredFromItsStartAndAbandoned) {
    EXPECT_EQ(fetch(at("/endless")), (ToolResult{std::string(250000, 'a') + kMarker, false}));
    // The stand-in stops writing once the client hangs up, far short of 1 GiB.
    const auto sent = standIn.command({{"op", "endless"}})["sent"].get<std::int64_t>();
    EXPECT_LT(sent, 96ll * 1024 * 1024);
}

}  // namespace
}  // namespace velto
