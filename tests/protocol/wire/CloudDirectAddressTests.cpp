#include "protocol/wire/CloudDirectAddress.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullCloudDirectAddress =
    R"({"kind":"tailscale","host":"100.101.102.103","interface":"utun4","ssh_port":2222,"agent_port":27821,)"
    R"("media_port":27822,"seen_at":"2025-03-04T05:06:07Z"})";

TEST(CloudDirectAddress, PeerJSONRoundTrips) {
    test::expectRoundTrip<CloudDirectAddress>(kFullCloudDirectAddress);
    test::expectRoundTrip<CloudDirectAddress>(R"({"kind":"wan","host":""})");
    // seen_at is carried as sent, whatever it looks like.
    test::expectRoundTrip<CloudDirectAddress>(R"({"kind":"lan","host":"h","seen_at":"yesterday"})");
}

TEST(CloudDirectAddress, KeyRules) {
    test::expectRequiredKeys<CloudDirectAddress>(kFullCloudDirectAddress, {"kind", "host"});
    test::expectOptionalKeys<CloudDirectAddress>(kFullCloudDirectAddress,
                                                 {"interface", "ssh_port", "agent_port", "media_port", "seen_at"});
}

TEST(CloudDirectAddress, PortsMustBeWholeNumbers) {
    for (const char* text : {R"({"kind":"lan","host":"h","ssh_port":"22"})", R"({"kind":"lan","host":"h","ssh_port":22.5})",
                             R"({"kind":"lan","host":"h","media_port":true})"}) {
        EXPECT_THROW(CloudDirectAddress::fromJSON(parseJSON(text)), DecodingError) << text;
    }
}

TEST(CloudDirectAddress, CamelCaseKeysAreNotTheWireForm) {
    auto address = CloudDirectAddress::fromJSON(parseJSON(R"({"kind":"lan","host":"h","sshPort":22})"));
    EXPECT_FALSE(address.sshPort.has_value());
}

TEST(CloudDirectAddress, AbsentDiffersFromEveryPresentValue) {
    CloudDirectAddress absent;
    absent.kind = "lan";
    absent.host = "h";
    CloudDirectAddress zero = absent;
    zero.sshPort = 0;
    CloudDirectAddress empty = absent;
    empty.interface = "";
    EXPECT_NE(absent, zero);
    EXPECT_NE(absent, empty);
    std::unordered_set<CloudDirectAddress> set{absent, zero, empty, absent};
    EXPECT_EQ(set.size(), 3u);
}

}  // namespace
}  // namespace velto
