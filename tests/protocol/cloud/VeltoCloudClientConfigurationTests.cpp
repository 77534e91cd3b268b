#include "protocol/cloud/VeltoCloudClient.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace velto {
namespace {

TEST(VeltoCloudClientConfigurationTests, NormalizedBaseURLAcceptsHTTPSAndLoopbackHTTPOnly) {
    struct Case {
        std::string text;
        std::optional<std::string> accepted;
    };
    const std::vector<Case> cases{
        {"https://api.example.org", "https://api.example.org"},
        {"  https://API.Example.org/v1/ \n", "https://API.Example.org/v1"},
        {"HTTPS://api.example.org:8443", "HTTPS://api.example.org:8443"},
        {"https://api.example.org//", "https://api.example.org/"},  // only one "/" goes
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"http://LOCALHOST:9000", "http://LOCALHOST:9000"},
        {"http://[::1]:9000", "http://[::1]:9000"},
        {"http://user@localhost", "http://user@localhost"},
        // Tokens must not cross a network in the clear.
        {"http://api.example.org", std::nullopt},
        {"http://127.0.0.2", std::nullopt},
        {"http://localhost.example.org", std::nullopt},
        // The host is what follows the last "@" and ends at the path, query or
        // fragment, as an HTTP client reads it: a loopback name elsewhere in
        // the text does not make a remote address acceptable.
        {"http://localhost@api.example.org", std::nullopt},
        {"http://localhost:80@api.example.org", std::nullopt},
        {"http://api.example.org/@localhost", std::nullopt},
        {"http://api.example.org?@localhost", std::nullopt},
        {"http://api.example.org#@localhost", std::nullopt},
        {"ftp://localhost", std::nullopt},
        {"wss://api.example.org", std::nullopt},
        {"api.example.org", std::nullopt},
        {"https://", std::nullopt},
        {"https:///path", std::nullopt},
        {"https://[::1", std::nullopt},
        {"https://host:80x", std::nullopt},
        {"https://ho st", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(VeltoCloudClient::normalizedBaseURL(c.text), c.accepted) << "\"" << c.text << "\"";
}

}  // namespace
}  // namespace velto

namespace velto {
namespace {

TEST(VeltoCloudClientConfigurationTests, RequireSecureBaseURLTellsUnconfiguredFromInsecure) {
    using Kind = CloudAPIError::Kind;
    const std::vector<std::pair<std::string, std::optional<Kind>>> cases{
        {"https://api.example.org", std::nullopt},
        {"HTTP://localhost:8080", std::nullopt},
        {"http://[::1]", std::nullopt},
        {"", Kind::notConfigured},
        {"api.example.org", Kind::notConfigured},
        {" https://api.example.org", Kind::notConfigured},  // not trimmed here
        {"wss://api.example.org", Kind::insecureURL},
        {"http://api.example.org", Kind::insecureURL},
        {"ftp://localhost", Kind::insecureURL},
    };
    for (const auto& [text, expected] : cases) {
        std::optional<Kind> got;
        try {
            VeltoCloudClient::requireSecureBaseURL(text);
        } catch (const CloudAPIError& error) {
            got = error.kind();
        }
        EXPECT_EQ(got, expected) << text;
    }
}

TEST(VeltoCloudClientConfigurationTests, EndpointURLJoinsWithExactlyOneSlash) {
    const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases{
        {"https://api.example.org/", "/v1/me", "https://api.example.org/v1/me"},
        {" https://api.example.org/\n", "v1/me", "https://api.example.org/v1/me"},
        {"https://api.example.org/base", "/v1/team", "https://api.example.org/base/v1/team"},
        {"https://api.example.org", "/v1/releases/mac-ambervale?limit=3",
         "https://api.example.org/v1/releases/mac-ambervale?limit=3"},
        {"", "/v1/me", std::nullopt},
        {"https://api.example.org", "/v1/a b", std::nullopt},
        {"https://api.example.org", "/v1/a\r\nHost: elsewhere", std::nullopt},
        {"https://api.example.org", "/v1/devices/a%2Fb?x=%C3%A9", "https://api.example.org/v1/devices/a%2Fb?x=%C3%A9"},
        // A base that parsed a moment ago says nothing of the next one.
        {"https://bad host", "/v1/me", std::nullopt},
        {"https://api.example.org\u00a0", "/v1/me", "https://api.example.org/v1/me"},
    };
    for (const auto& [base, path, expected] : cases) {
        EXPECT_EQ(VeltoCloudClient::endpointURL(base, path), expected) << base << " + " << path;
    }
}

TEST(VeltoCloudClientConfigurationTests, LoopbackHostsAreTheHostAClientWouldConnectTo) {
    for (const char* url : {"http://127.0.0.1:9", "http://LOCALHOST", "http://[::1]:80/x", "https://user@localhost"}) {
        EXPECT_TRUE(VeltoCloudClient::isLoopbackHost(url)) << url;
    }
    for (const char* url : {"http://localhost@api.example.org", "http://127.0.0.2", "http://localhost.example.org",
                            "localhost", "http:///localhost"}) {
        EXPECT_FALSE(VeltoCloudClient::isLoopbackHost(url)) << url;
    }
}

TEST(VeltoCloudClientConfigurationTests, AnIdIsOnePathSegment) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"3f6c1a2e-9b1d-4c5e-8f00-1a2b3c4d5e6f", "3f6c1a2e-9b1d-4c5e-8f00-1a2b3c4d5e6f"},
        {"dev_1.a~b", "dev_1.a~b"},
        {"a/b", "a%2Fb"},
        {"../admin", "..%2Fadmin"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"x?y#z", "x%3Fy%23z"},
        {"a b%", "a%20b%25"},
        {"\xC3\xA9", "%C3%A9"},
    };
    for (const auto& [id, segment] : cases) EXPECT_EQ(VeltoCloudClient::pathSegment(id), segment) << id;
}

TEST(VeltoCloudClientConfigurationTests, TheMachineIDIsTheHashShapedLikeAUUID) {
    // SHA-256("abc") = ba7816bf 8f01 cfea 4141 40de5dae2223b00361a396177a9cb410ff61f20015ad
    EXPECT_EQ(VeltoCloudClient::deriveMachineID("abc"), "ba7816bf-8f01-cfea-4141-40de5dae2223");
    EXPECT_NE(VeltoCloudClient::deriveMachineID("ABC"), VeltoCloudClient::deriveMachineID("abc"));
}

TEST(VeltoCloudClientConfigurationTests, PKCEFollowsTheRFC7636Example) {
    EXPECT_EQ(VeltoCloudClient::makePKCEChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const std::string first = VeltoCloudClient::makePKCEVerifier();
    const std::string second = VeltoCloudClient::makePKCEVerifier();
    EXPECT_NE(first, second);
    for (const std::string& verifier : {first, second}) {
        EXPECT_EQ(verifier.size(), 43u);
        EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace velto
