#include "MacAmbervaleKit/reach/AmbervaleAddressClassifier.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

using Classifier = AmbervaleAddressClassifier;
using PathKind = AmbervalePathKind;
using Result = std::optional<PathKind>;

struct Case {
    const char* host;
    const char* interfaceName;
    Result expected;
};

TEST(AmbervaleAddressClassifierTests, ClassifiesIPv4) {
    const Case cases[] = {
        {"192.168.1.20", "en0", PathKind::lan},
        {"10.8.0.5", "utun2", std::nullopt},  // someone's VPN
        {"100.64.0.1", "utun2", PathKind::tailscale},
        {"100.127.255.255", "en0", PathKind::tailscale},
        {"100.128.0.1", "en0", PathKind::publicWAN},
        {"100.63.0.1", "en0", PathKind::publicWAN},
        {"172.16.0.1", "en0", PathKind::lan},
        {"172.31.255.1", "en0", PathKind::lan},
        {"172.32.0.1", "en0", PathKind::publicWAN},
        {"203.0.113.7", "en0", PathKind::publicWAN},
        {"8.8.8.8", "tap0", std::nullopt},
        {"8.8.8.8", "ppp0", std::nullopt},
        {"8.8.8.8", "ipsec1", std::nullopt},
        {"8.8.8.8", "tun0", std::nullopt},
        {"8.8.8.8", "UTUN0", PathKind::publicWAN},  // prefixes are case-sensitive
        {"127.0.0.1", "en0", std::nullopt},
        {"127.9.9.9", "en0", std::nullopt},
        {"169.254.3.4", "en0", std::nullopt},
        {"192.168.1", "en0", std::nullopt},
        {"192.168.01.1", "en0", std::nullopt},
        {"300.1.1.1", "en0", std::nullopt},
        {"fd12::1", "en0", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Classifier::classifyIPv4(c.host, c.interfaceName), c.expected) << c.host << " on " << c.interfaceName;
    }
}

TEST(AmbervaleAddressClassifierTests, ClassifiesIPv6) {
    const Case cases[] = {
        {"FD7A:115C:A1E0::1", "en0", PathKind::tailscale},
        {"fd7a:115c:a1e0:ab12::1", "utun3", PathKind::tailscale},
        {"fd12::1", "en0", PathKind::lan},
        {"fc00::1", "en0", PathKind::lan},
        {"FDFF::1", "en0", PathKind::lan},
        {"fe00::1", "en0", PathKind::publicWAN},
        {"fe80::1", "en0", std::nullopt},
        {"FE80::1", "en0", std::nullopt},
        {"::1", "lo0", std::nullopt},
        {"2001:db8::1", "en0", PathKind::publicWAN},
        {"2001:db8::1", "utun1", std::nullopt},
        {"fd12::1", "utun1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Classifier::classifyIPv6(c.host, c.interfaceName), c.expected) << c.host << " on " << c.interfaceName;
    }
}

TEST(AmbervaleAddressClassifierTests, SingleTests) {
    EXPECT_TRUE(Classifier::isLoopback("127.0.0.1"));
    EXPECT_TRUE(Classifier::isLoopback("::1"));
    EXPECT_FALSE(Classifier::isLoopback("::0:1"));  // compared as text, not as an address
    EXPECT_FALSE(Classifier::isLoopback("128.0.0.1"));
    EXPECT_FALSE(Classifier::isLoopback("127.0.0"));

    EXPECT_TRUE(Classifier::isLinkLocalIPv4("169.254.0.0"));
    EXPECT_FALSE(Classifier::isLinkLocalIPv4("169.253.0.1"));

    // The unique local test reads the first group, whatever leads it.
    for (const char* yes : {"fc00::", "fd12:3::1", "::fd00:1", "FCff::1"}) {
        EXPECT_TRUE(Classifier::isUniqueLocalIPv6(yes)) << yes;
    }
    for (const char* no : {"", ":::", "fe00::1", "fb00::1", "fd001::1", "xyz::1", "2001:db8::"}) {
        EXPECT_FALSE(Classifier::isUniqueLocalIPv6(no)) << no;
    }

    for (const char* name : {"utun0", "ipsec0", "ppp0", "tun1", "tap2"}) {
        EXPECT_TRUE(Classifier::isTunnelInterface(name)) << name;
        EXPECT_FALSE(Classifier::isIgnoredInterface(name)) << name;
    }
    for (const char* name : {"awdl0", "llw0", "lo0", "lo"}) EXPECT_TRUE(Classifier::isIgnoredInterface(name)) << name;
    for (const char* name : {"en0", "bridge0", "eth0", "Lo0"}) {
        EXPECT_FALSE(Classifier::isIgnoredInterface(name)) << name;
        EXPECT_FALSE(Classifier::isTunnelInterface(name)) << name;
    }
}

}  // namespace
}  // namespace velto
