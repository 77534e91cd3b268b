#include "protocol/cloud/CloudBaseURL.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(CloudBaseURLTests, AcceptsHTTPSAndLoopbackHTTPOnly) {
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
    for (const Case& c : cases) EXPECT_EQ(CloudBaseURL::normalized(c.text), c.accepted) << "\"" << c.text << "\"";
}

}  // namespace
}  // namespace velto
