#include "protocol/cloud/CloudDevice.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "CloudRecordChecks.hpp"

namespace velto {
namespace {

const char* kFullCloudDevice =
    R"({"id":"dev-1","machine_id":"0a1b2c3d-0000-1111-2222-333344445555","display_name":"Studio","hostname":"studio.local",)"
    R"("app_version":"1.4.0","last_seen_at":"2025-03-04T05:06:07Z","online":true,"accepting":true,"last_ip":"203.0.113.9",)"
    R"("created_at":"2025-01-01T00:00:00Z","relay_connected":true,"direct_available":false,"public_host":"studio.example.org",)"
    R"("public_ssh_port":2222,"public_agent_port":27821,"public_media_port":27822,)"
    R"("direct_addresses":[{"kind":"lan","host":"192.168.1.20","ssh_port":2222}],"organization_id":"org-1",)"
    R"("team_shared":true,"isolation_enabled":false,"isolation_policy":"eyJ.policy"})";

const std::vector<std::string> kRequired{"id",      "machine_id", "display_name", "hostname",
                                         "app_version", "online", "accepting",    "created_at"};
const std::vector<std::string> kOptional{"last_seen_at",      "last_ip",         "relay_connected", "direct_available",
                                         "public_host",       "public_ssh_port", "public_agent_port",
                                         "public_media_port", "organization_id", "team_shared",
                                         "isolation_enabled", "isolation_policy"};

CloudDevice device(const std::string& patch) {
    Json json = parseJSON(kFullCloudDevice);
    json.merge_patch(parseJSON(patch));
    return CloudDevice::fromJSON(json);
}

TEST(CloudDevice, KeyRules) {
    test::expectRoundTrip<CloudDevice>(kFullCloudDevice);
    test::expectRequiredKeys<CloudDevice>(kFullCloudDevice, kRequired);
    test::expectOptionalKeys<CloudDevice>(kFullCloudDevice, kOptional);
    test::expectOptionalListKeys<CloudDevice>(kFullCloudDevice, {"direct_addresses"});
    std::vector<std::string> optional = kOptional;
    optional.push_back("direct_addresses");
    test::expectKeysMatchedExactly<CloudDevice>(kFullCloudDevice, kRequired, optional);
}

TEST(CloudDevice, OneBadAddressFailsTheDevice) {
    Json json = parseJSON(kFullCloudDevice);
    json["direct_addresses"].push_back(Json::object({{"kind", "lan"}}));
    EXPECT_THROW(CloudDevice::fromJSON(json), DecodingError);
}

TEST(CloudDevice, DirectRoute) {
    struct Case {
        const char* patch;
        bool direct;
    };
    const Case cases[] = {
        {R"({"direct_available":true,"public_host":null})", true},
        {R"({"direct_available":null})", true},  // public host and three ports
        {R"({"public_media_port":0})", false},
        {R"({"public_host":""})", false},
        {R"({"public_agent_port":null})", false},
        {R"({"public_ssh_port":-1})", false},
        {R"({"public_host":null,"direct_available":null})", false},
    };
    for (const Case& c : cases) EXPECT_EQ(device(c.patch).hasDirectRoute(), c.direct) << c.patch;
}

TEST(CloudDevice, Reachability) {
    const char* noRoute = R"("direct_available":false,"public_host":null)";
    struct Case {
        std::string patch;
        bool reachable;
    };
    const Case cases[] = {
        {R"({"accepting":false,"relay_connected":true,"direct_available":true})", false},
        {R"({"online":false,"relay_connected":true,)" + std::string(noRoute) + "}", true},
        {R"({"relay_connected":null,)" + std::string(noRoute) + "}", false},
        {R"({"relay_connected":false,"direct_available":true,"public_host":null})", true},
        {R"({"relay_connected":false,"direct_available":null})", true},
        {R"({"relay_connected":false,"direct_available":null,"public_media_port":0})", false},
    };
    for (const Case& c : cases) EXPECT_EQ(device(c.patch).isReachable(), c.reachable) << c.patch;
}

TEST(CloudDevice, PathInputsAlwaysOfferTheRelay) {
    const AmbervalePathInputs bare = device(R"({"direct_addresses":null,"public_host":null,"relay_connected":false})").pathInputs();
    EXPECT_TRUE(bare.directAddresses.empty());
    EXPECT_TRUE(bare.relayAvailable);
    EXPECT_FALSE(bare.publicHost);
    EXPECT_FALSE(bare.bonjour);

    const AmbervalePathInputs full = CloudDevice::fromJSON(parseJSON(kFullCloudDevice)).pathInputs();
    ASSERT_EQ(full.directAddresses.size(), 1u);
    EXPECT_EQ(full.directAddresses[0].host, "192.168.1.20");
    EXPECT_EQ(full.publicHost, "studio.example.org");
    EXPECT_EQ(full.publicSSHPort, 2222);
    EXPECT_EQ(full.publicAgentPort, 27821);
    EXPECT_EQ(full.publicMediaPort, 27822);
}

TEST(CloudDevice, DevicesDifferingOnlyInLastSeenAreUnequalButTheSameDevice) {
    const CloudDevice a = CloudDevice::fromJSON(parseJSON(kFullCloudDevice));
    const CloudDevice b = device(R"({"last_seen_at":"2025-03-04T05:06:08Z"})");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.id, b.id);
}

TEST(CloudDevice, AnAbsentFlagIsAThirdStateInEqualityAndHashing) {
    const CloudDevice absent = device(R"({"team_shared":null})");
    const CloudDevice no = device(R"({"team_shared":false})");
    const CloudDevice noAddresses = device(R"({"direct_addresses":null})");
    const CloudDevice emptyAddresses = device(R"({"direct_addresses":[]})");
    EXPECT_NE(absent, no);
    EXPECT_NE(noAddresses, emptyAddresses);
    std::unordered_set<CloudDevice> set{absent, no, noAddresses, emptyAddresses, absent};
    EXPECT_EQ(set.size(), 4u);
}

}  // namespace
}  // namespace velto
