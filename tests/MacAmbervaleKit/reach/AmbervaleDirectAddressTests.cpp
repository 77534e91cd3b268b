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
