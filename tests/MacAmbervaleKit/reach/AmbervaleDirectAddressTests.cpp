#include "MacAmbervaleKit/reach/AmbervaleDirectAddress.hpp"

#include <gtest/gtest.h>

#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

AmbervaleDirectAddress sample() {
    return {AmbervalePathKind::publicWAN, "203.0.113.7", "", 2222, 27821, 27822, "2025-03-01T09:30:05Z"};
}

TEST(AmbervaleDirectAddressTests, JSONFormWritesAllSevenKeys) {
    Json json = sample().toJSON();
    EXPECT_EQ(json, Json::parse(R"({"kind":"public","host":"203.0.113.7","interface":"","ssh_port":2222,
        "agent_port":27821,"media_port":27822,"seen_at":"2025-03-01T09:30:05Z"})"));
    EXPECT_EQ(AmbervaleDirectAddress::fromJSON(json), sample());
    EXPECT_EQ(sample().id(), "public|203.0.113.7");
}

TEST(AmbervaleDirectAddressTests, DecodingFailsAsAWhole) {
    const Json good = sample().toJSON();
    for (const char* key : {"kind", "host", "interface", "ssh_port", "agent_port", "media_port", "seen_at"}) {
        Json missing = good;
        missing.erase(key);
        EXPECT_THROW(AmbervaleDirectAddress::fromJSON(missing), DecodingError) << "without " << key;
        Json wrong = good;
        wrong[key] = Json::array();
        EXPECT_THROW(AmbervaleDirectAddress::fromJSON(wrong), DecodingError) << "bad " << key;
    }
    Json badKind = good;
    badKind["kind"] = "publicWAN";
    EXPECT_THROW(AmbervaleDirectAddress::fromJSON(badKind), DecodingError);
    Json extra = good;
    extra["note"] = "ignored";
    EXPECT_EQ(AmbervaleDirectAddress::fromJSON(extra), sample());
}

TEST(AmbervaleDirectAddressTests, HeartbeatObjectsOmitAnEmptyInterface) {
    EXPECT_TRUE(AmbervaleDirectAddress::heartbeatObjects({}).empty());
    AmbervaleDirectAddress lan{AmbervalePathKind::lan, "192.168.1.20", "en0", 1, 2, 3, "T"};
    auto objects = AmbervaleDirectAddress::heartbeatObjects({lan, sample()});
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0], Json::parse(R"({"kind":"lan","host":"192.168.1.20","interface":"en0","ssh_port":1,
        "agent_port":2,"media_port":3,"seen_at":"T"})"));
    EXPECT_FALSE(objects[1].contains("interface"));
    EXPECT_EQ(objects[1]["kind"], "public");
}

}  // namespace
}  // namespace velto

namespace velto {
namespace {

TEST(AmbervaleDirectAddressTests, TextsForPeoplePerKind) {
    struct Case {
        AmbervalePathKind kind;
        const char* label;
        const char* explanation;
    };
    const Case cases[] = {
        {AmbervalePathKind::lan, "LAN \u00B7 10.0.0.2 \u00B7 SSH 2222 \u00B7 agent 27821 \u00B7 media 0",
         "Same network \u2014 shortest path, no tunnel, no NAT"},
        {AmbervalePathKind::tailscale, "Tailscale \u00B7 10.0.0.2 \u00B7 SSH 2222 \u00B7 agent 27821 \u00B7 media 0",
         "Tailscale overlay \u2014 direct, works off-LAN"},
        {AmbervalePathKind::publicWAN, "Public \u00B7 10.0.0.2 \u00B7 SSH 2222 \u00B7 agent 27821 \u00B7 media 0",
         "Routed from the internet (UPnP / public address)"},
        {AmbervalePathKind::relay, "Relay \u00B7 10.0.0.2 \u00B7 SSH 2222 \u00B7 agent 27821 \u00B7 media 0",
         "Reverse cloud relay"},
    };
    for (const auto& c : cases) {
        AmbervaleDirectAddress address{c.kind, "10.0.0.2", "en0", 2222, 27821, 0, "T"};
        EXPECT_EQ(address.label(), c.label);
        EXPECT_EQ(address.explanation(), c.explanation);
    }
    // The middle dot is U+00B7 in UTF-8, between two blanks.
    EXPECT_NE(AmbervaleDirectAddress{}.label().find(" \xC2\xB7 "), std::string::npos);
    EXPECT_EQ((AmbervaleDirectAddress{AmbervalePathKind::lan, "10.0.0.2", "en0", 2222, 27821, 27822, "T"}.detailText()),
              "Host: 10.0.0.2\nSSH: 2222\nAgent: 27821\nMedia: 27822");
}

TEST(AmbervaleDirectAddressTests, HasAllPortsOnlyWhenEachIsPositive) {
    const std::tuple<int, int, int, bool> cases[] = {
        {1, 1, 1, true}, {0, 1, 1, false}, {1, 0, 1, false}, {1, 1, 0, false}, {1, 1, -5, false}};
    for (auto [ssh, agent, media, expected] : cases) {
        AmbervaleDirectAddress address{AmbervalePathKind::lan, "h", "", ssh, agent, media, ""};
        EXPECT_EQ(address.hasAllPorts(), expected) << ssh << " " << agent << " " << media;
    }
}

TEST(AmbervaleDirectAddressTests, EndpointAndCloudForms) {
    AmbervaleDirectAddress lan{AmbervalePathKind::lan, "192.168.1.20", "en0", 1, 2, 3, "T"};
    EXPECT_EQ(lan.endpoint(), (AmbervaleEndpoint{AmbervalePathKind::lan, "192.168.1.20", 1, 2, 3, "en0"}));
    EXPECT_EQ(lan.cloudAddress(), (CloudDirectAddress{"lan", "192.168.1.20", "en0", 1, 2, 3, "T"}));
    // An empty interface is absent in the cloud's form; the kind is its text.
    auto cloud = sample().cloudAddress();
    EXPECT_EQ(cloud, (CloudDirectAddress{"public", "203.0.113.7", std::nullopt, 2222, 27821, 27822,
                                         "2025-03-01T09:30:05Z"}));
    EXPECT_EQ(sample().endpoint().interface, "");
}

}  // namespace
}  // namespace velto
