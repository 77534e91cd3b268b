#include "protocol/wire/AmbervaleEndpoint.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace velto {
namespace {

AmbervaleEndpoint endpoint(AmbervalePathKind kind, std::string host, std::int64_t ssh, std::int64_t agent = 27821,
                           std::int64_t media = 27822, std::string interface = "") {
    return AmbervaleEndpoint{kind, std::move(host), ssh, agent, media, std::move(interface)};
}

TEST(AmbervaleEndpoint, IdAndLabel) {
    struct Case {
        AmbervaleEndpoint endpoint;
        const char* id;
        const char* label;
    };
    const Case cases[] = {
        {endpoint(AmbervalePathKind::lan, "192.168.1.20", 2222), "lan|192.168.1.20:2222", "LAN 192.168.1.20:2222"},
        {endpoint(AmbervalePathKind::tailscale, "mac.tail1234.ts.net", 22), "tailscale|mac.tail1234.ts.net:22",
         "Tailscale mac.tail1234.ts.net:22"},
        {endpoint(AmbervalePathKind::publicWAN, "203.0.113.7", 40022), "public|203.0.113.7:40022",
         "Public 203.0.113.7:40022"},
        {endpoint(AmbervalePathKind::relay, "relay", 0, 0, 0), "relay|relay:0", "Relay relay:0"},
        {endpoint(AmbervalePathKind::lan, "fe80::1", -5), "lan|fe80::1:-5", "LAN fe80::1:-5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.endpoint.id(), c.id);
        EXPECT_EQ(c.endpoint.label(), c.label);
    }
}

TEST(AmbervaleEndpoint, IdIgnoresAgentMediaAndInterfaceButEqualityDoesNot) {
    auto a = endpoint(AmbervalePathKind::lan, "10.0.0.2", 2222, 1, 2, "en0");
    auto b = endpoint(AmbervalePathKind::lan, "10.0.0.2", 2222, 3, 4, "en1");
    EXPECT_EQ(a.id(), b.id());
    EXPECT_NE(a, b);
    std::unordered_set<AmbervaleEndpoint> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(std::hash<AmbervaleEndpoint>{}(a), std::hash<AmbervaleEndpoint>{}(AmbervaleEndpoint(a)));
}

TEST(AmbervaleEndpoint, HasAllPorts) {
    struct Case {
        std::int64_t ssh, agent, media;
        bool expected;
    };
    const Case cases[] = {{1, 1, 1, true},  {2222, 27821, 27822, true}, {0, 1, 1, false},
                          {1, 0, 1, false}, {1, 1, 0, false},           {1, 1, -1, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(endpoint(AmbervalePathKind::lan, "h", c.ssh, c.agent, c.media).hasAllPorts(), c.expected)
            << c.ssh << " " << c.agent << " " << c.media;
    }
}

}  // namespace
}  // namespace velto
