#include "MacAmbervaleKit/reach/AmbervaleAddressCatalog.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

using Catalog = AmbervaleAddressCatalog;
using Family = AmbervaleInterfaceAddress::Family;
using PathKind = AmbervalePathKind;

AmbervaleInterfaceAddress v4(std::string name, std::string address, bool up = true, bool loopback = false) {
    return {std::move(name), std::move(address), Family::ipv4, up, loopback};
}

// (kind, host, interface) of each entry, in order.
using Row = std::tuple<PathKind, std::string, std::string>;
std::vector<Row> rows(const std::vector<AmbervaleDirectAddress>& list) {
    std::vector<Row> out;
    for (const auto& a : list) out.emplace_back(a.kind, a.host, a.interface);
    return out;
}

std::vector<Row> built(const std::vector<AmbervaleInterfaceAddress>& interfaces,
                       std::optional<std::string> publicHost = std::nullopt) {
    return rows(Catalog::build(interfaces, 2222, 27821, 27822, publicHost, "2025-03-01T09:30:05Z"));
}

TEST(AmbervaleAddressCatalogTests, ClassifiesAndOrdersInterfaceAddresses) {
    EXPECT_EQ(built({v4("utun4", "100.101.2.3"), v4("en0", "100.100.1.2"), v4("en0", "192.168.1.20")}),
              (std::vector<Row>{{PathKind::lan, "192.168.1.20", "en0"},
                                {PathKind::tailscale, "100.100.1.2", "en0"},
                                {PathKind::tailscale, "100.101.2.3", "utun4"}}));
    // Tunnels count only for Tailscale addresses.
    EXPECT_EQ(built({v4("utun2", "10.8.0.5"), v4("utun2", "100.64.0.1"), v4("tap0", "8.8.4.4")}),
              (std::vector<Row>{{PathKind::tailscale, "100.64.0.1", "utun2"}}));
    // Public interface addresses, and 172.16/12 bounds.
    EXPECT_EQ(built({v4("eth0", "172.32.0.1"), v4("eth0", "172.31.255.1"), v4("eth0", "100.128.0.1")}),
              (std::vector<Row>{{PathKind::lan, "172.31.255.1", "eth0"},
                                {PathKind::publicWAN, "100.128.0.1", "eth0"},
                                {PathKind::publicWAN, "172.32.0.1", "eth0"}}));
}

TEST(AmbervaleAddressCatalogTests, FirstInterfaceCarryingAHostWins) {
    EXPECT_EQ(built({v4("bridge0", "192.168.1.20"), v4("en0", "192.168.1.20")}),
              (std::vector<Row>{{PathKind::lan, "192.168.1.20", "bridge0"}}));
}

TEST(AmbervaleAddressCatalogTests, LeavesOutWhatNoClientCanDial) {
    EXPECT_EQ(built({
                  v4("en0", "169.254.3.4"),
                  v4("en0", "127.0.0.1"),
                  v4("en0", "192.168.1"),
                  v4("en0", "192.168.01.1"),
                  v4("en0", "300.1.1.1"),
                  v4("en0", "+1.2.3.4"),
                  v4("en0", "1.2.3.4."),
                  v4("en0", "10.0.0.1", false),        // down
                  v4("eth9", "10.0.0.2", true, true),  // loopback flag
                  v4("lo0", "10.0.0.3"),
                  v4("awdl0", "10.0.0.4"),
                  v4("llw0", "10.0.0.5"),
                  {"en0", "fd12::1", Family::ipv6, true, false},
              }),
              std::vector<Row>{});
}

// Servers bound to one address answer at that address alone: a host that
// listens on loopback publishes no address another machine would dial.
TEST(AmbervaleAddressCatalogTests, OnlyAddressesTheServersListenOnAreDialled) {
    const std::vector<AmbervaleInterfaceAddress> interfaces{v4("lo", "127.0.0.1", true, true),
                                                            v4("eth0", "192.0.2.2"), v4("wlan0", "192.168.1.20")};
    const std::vector<std::pair<std::string, std::vector<Row>>> cases{
        {"0.0.0.0",
         {{PathKind::lan, "192.168.1.20", "wlan0"}, {PathKind::publicWAN, "192.0.2.2", "eth0"}}},
        {"", {{PathKind::lan, "192.168.1.20", "wlan0"}, {PathKind::publicWAN, "192.0.2.2", "eth0"}}},
        {"127.0.0.1", {}},
        {"192.168.1.20", {{PathKind::lan, "192.168.1.20", "wlan0"}}},
        {"192.0.2.2", {{PathKind::publicWAN, "192.0.2.2", "eth0"}}},
        {"10.9.9.9", {}},
    };
    for (const auto& [listenHost, expected] : cases) {
        EXPECT_EQ(built(Catalog::reachableThrough(interfaces, listenHost)), expected) << listenHost;
    }
}

TEST(AmbervaleAddressCatalogTests, SortsByKindThenEnThenInterfaceThenHostText) {
    EXPECT_EQ(built({v4("bridge100", "192.168.2.1"), v4("en1", "192.168.1.5"), v4("en0", "10.0.0.2"),
                     v4("en0", "10.0.0.12"), v4("eth0", "8.8.8.8")}),
              (std::vector<Row>{{PathKind::lan, "10.0.0.12", "en0"},
                                {PathKind::lan, "10.0.0.2", "en0"},
                                {PathKind::lan, "192.168.1.5", "en1"},
                                {PathKind::lan, "192.168.2.1", "bridge100"},
                                {PathKind::publicWAN, "8.8.8.8", "eth0"}}));
}

TEST(AmbervaleAddressCatalogTests, PublicHostFromTheGateway) {
    EXPECT_EQ(built({v4("en0", "192.168.1.20")}, " 203.0.113.7\n"),
              (std::vector<Row>{{PathKind::lan, "192.168.1.20", "en0"}, {PathKind::publicWAN, "203.0.113.7", ""}}));
    EXPECT_EQ(built({v4("en0", "203.0.113.7")}, "203.0.113.7"),
              (std::vector<Row>{{PathKind::publicWAN, "203.0.113.7", "en0"}}));
    // Not checked for private ranges: the gateway said so.
    EXPECT_EQ(built({}, "192.168.1.1"), (std::vector<Row>{{PathKind::publicWAN, "192.168.1.1", ""}}));
    for (const char* unusable : {"", "  ", "127.0.0.1", "169.254.0.9", "gateway.example", "::1"}) {
        EXPECT_EQ(built({}, unusable), std::vector<Row>{}) << unusable;
    }
}

TEST(AmbervaleAddressCatalogTests, EntriesCarryThePortsAndTime) {
    auto list = Catalog::build({v4("en0", "192.168.1.20")}, 1, 2, 3, "198.51.100.2", "T");
    ASSERT_EQ(list.size(), 2u);
    for (const auto& entry : list) {
        EXPECT_EQ(std::tie(entry.sshPort, entry.agentPort, entry.mediaPort), std::make_tuple(1, 2, 3));
        EXPECT_EQ(entry.seenAt, "T");
    }
}

TEST(AmbervaleAddressCatalogTests, PreferredIsTheFirstInCatalogOrder) {
    EXPECT_FALSE(Catalog::preferred({}));
    std::vector<AmbervaleDirectAddress> unsorted = {
        {PathKind::relay, "r", "", 0, 0, 0, ""},
        {PathKind::lan, "10.0.0.9", "bridge0", 0, 0, 0, ""},
        {PathKind::lan, "10.0.0.9", "en3", 0, 0, 0, ""},
        {PathKind::tailscale, "100.64.0.1", "en0", 0, 0, 0, ""},
    };
    auto best = Catalog::preferred(unsorted);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->interface, "en3");
}

TEST(AmbervaleAddressCatalogTests, DottedIPv4Parsing) {
    EXPECT_EQ(Catalog::ipv4Octets("0.255.10.1"), (std::array<int, 4>{0, 255, 10, 1}));
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "1..3.4", "01.2.3.4", "1.2.3.256", "1.2.3.-4", "1.2.3.+4",
                            " 1.2.3.4", "1.2.3.4 ", "a.b.c.d", "1.2.3.0004"}) {
        EXPECT_FALSE(Catalog::ipv4Octets(bad)) << bad;
    }
    EXPECT_TRUE(Catalog::isPrivateIPv4("172.16.0.1"));
    EXPECT_FALSE(Catalog::isPrivateIPv4("172.15.0.1"));
    EXPECT_FALSE(Catalog::isPrivateIPv4("192.169.0.1"));
    EXPECT_FALSE(Catalog::isPrivateIPv4("10.0.0"));
}

TEST(AmbervaleAddressCatalogTests, ReadsThisMachinesInterfaces) {
    auto v4only = Catalog::interfaceAddresses(false);
    // Loopback is always there, up and flagged.
    auto lo = std::find_if(v4only.begin(), v4only.end(), [](const auto& a) { return a.address == "127.0.0.1"; });
    ASSERT_NE(lo, v4only.end());
    EXPECT_TRUE(lo->isUp);
    EXPECT_TRUE(lo->isLoopback);
    for (const auto& a : v4only) EXPECT_EQ(a.family, Family::ipv4) << a.address;
    // Scoped IPv6 addresses (fe80::…%eth0) lose the scope.
    for (const auto& a : Catalog::interfaceAddresses(true)) EXPECT_EQ(a.address.find('%'), std::string::npos);

    auto primary = Catalog::primaryHost(false);
    auto catalog = Catalog::build(v4only, 0, 0, 0, std::nullopt, "");
    if (catalog.empty()) {
        EXPECT_FALSE(primary);
    } else {
        ASSERT_TRUE(primary);
        auto firstLAN = std::find_if(catalog.begin(), catalog.end(), [](const auto& a) { return a.kind == PathKind::lan; });
        EXPECT_EQ(*primary, firstLAN != catalog.end() ? firstLAN->host : catalog.front().host);
    }
}

TEST(AmbervaleAddressCatalogTests, SeenAtIsInternetDateTimeInUTC) {
    Date date = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours{9} +
                std::chrono::minutes{30} + std::chrono::seconds{5} + std::chrono::milliseconds{900};
    EXPECT_EQ(Catalog::formatSeenAt(date), "2025-03-01T09:30:05Z");
}

TEST(AmbervaleAddressCatalogTests, FirstLANHostOfAList) {
    EXPECT_FALSE(Catalog::firstLANHost({}));
    auto list = Catalog::build({v4("en0", "100.100.1.2"), v4("bridge0", "192.168.2.1"), v4("en1", "192.168.1.5")}, 0,
                               0, 0, std::nullopt, "");
    EXPECT_EQ(Catalog::firstLANHost(list), std::optional<std::string>("192.168.1.5"));
    EXPECT_FALSE(Catalog::firstLANHost(Catalog::build({v4("en0", "100.100.1.2")}, 0, 0, 0, "203.0.113.7", "")));
    // The list is taken as given, not sorted again.
    std::vector<AmbervaleDirectAddress> unsorted = {{PathKind::lan, "10.0.0.9", "bridge0", 0, 0, 0, ""},
                                                    {PathKind::lan, "10.0.0.1", "en0", 0, 0, 0, ""}};
    EXPECT_EQ(Catalog::firstLANHost(unsorted), std::optional<std::string>("10.0.0.9"));
}

TEST(AmbervaleAddressCatalogTests, CurrentIsTheBuildOverThisMachineStampedNow) {
    auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto stamped = Catalog::current(1, 2, 3, "198.51.100.2", std::nullopt, false);
    auto after = std::chrono::system_clock::now();
    ASSERT_FALSE(stamped.empty());  // the public host at least
    auto seen = parseISO8601(stamped.front().seenAt);
    ASSERT_TRUE(seen) << stamped.front().seenAt;
    EXPECT_GE(*seen, before);
    EXPECT_LE(*seen, after);
    EXPECT_EQ(stamped, Catalog::build(Catalog::interfaceAddresses(false), 1, 2, 3, "198.51.100.2", stamped.front().seenAt));
    auto given = Catalog::current(1, 2, 3, std::nullopt, std::string("T"), false);
    for (const auto& entry : given) EXPECT_EQ(entry.seenAt, "T");
    std::vector<std::string> lan;
    for (const auto& entry : Catalog::build(Catalog::interfaceAddresses(false), 0, 0, 0, std::nullopt, "")) {
        if (entry.kind == PathKind::lan) lan.push_back(entry.host);
    }
    EXPECT_EQ(Catalog::lanHosts(false), lan);
}

}  // namespace
}  // namespace velto
