#include "protocol/wire/AmbervaleInputAck.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullInputAck =
    R"({"type":"inputAck","seq":4,"udid":"A1","applied":true,"receivedAt":1718000000100.25,)"
    R"("appliedAt":1718000000112.75,"latencyMs":12.5,"sentAt":1718000000090,"endToEndMs":22.75,)"
    R"("sessionKey":"sim:a1","path":"indigo-hid+session-geometry","appliedTotal":9})";

TEST(AmbervaleInputAck, PeerJSONRoundTrips) {
    test::expectRoundTrip<AmbervaleInputAck>(kFullInputAck);
    test::expectRoundTrip<AmbervaleInputAck>(
        R"({"type":"inputAck","udid":"","applied":false,"receivedAt":0,"appliedAt":0,"latencyMs":0,)"
        R"("path":"unsupported","appliedTotal":0})");
}

TEST(AmbervaleInputAck, KeyRules) {
    test::expectRequiredKeys<AmbervaleInputAck>(
        kFullInputAck, {"type", "udid", "applied", "receivedAt", "appliedAt", "latencyMs", "path", "appliedTotal"});
    test::expectOptionalKeys<AmbervaleInputAck>(kFullInputAck, {"seq", "sentAt", "endToEndMs", "sessionKey"});
}

TEST(AmbervaleInputAck, MeasuredWithoutSentAtLeavesOutBothClientKeys) {
    auto ack = AmbervaleInputAck::measured(std::nullopt, "A1", false, 1000.5, 1003, std::nullopt, std::nullopt,
                                           "hid-unavailable", 1);
    EXPECT_EQ(ack.latencyMs, 2.5);
    EXPECT_FALSE(ack.endToEndMs);
    Json json = ack.toJSON();
    EXPECT_EQ(test::canonical(json),
              test::canonical(parseJSON(R"({"type":"inputAck","udid":"A1","applied":false,"receivedAt":1000.5,)"
                                        R"("appliedAt":1003,"latencyMs":2.5,"path":"hid-unavailable",)"
                                        R"("appliedTotal":1})")));
    for (const auto& [key, value] : json.items()) EXPECT_FALSE(value.is_null()) << key;
}

TEST(AmbervaleInputAck, MeasuredEndToEndComparesClocksAndMayBeNegative) {
    // The client's clock runs ahead of the host's.
    auto ack = AmbervaleInputAck::measured(3, "A1", true, 1000, 1010, 1050, "sim:a1", "session-engine", 2);
    EXPECT_EQ(ack.latencyMs, 10);
    EXPECT_EQ(ack.sentAt, 1050);
    EXPECT_EQ(ack.endToEndMs, -40);
    EXPECT_EQ(ack.toJSON().at("endToEndMs"), Json(-40));
    EXPECT_EQ(ack.type, "inputAck");
}

TEST(AmbervaleInputAck, TimesKeepTheirFractionAndWholeTimesHaveNone) {
    auto ack = AmbervaleInputAck::measured(1, "A", true, 1718000000000.0, 1718000000001.5, std::nullopt,
                                           std::nullopt, "indigo-hid", 1);
    const std::string text = writeCompactJSON(ack.toJSON());
    EXPECT_NE(text.find(R"("receivedAt":1718000000000,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("appliedAt":1718000000001.5)"), std::string::npos) << text;
}

TEST(AmbervaleInputAck, NonFiniteTimeHasNoJSONForm) {
    auto ack = AmbervaleInputAck::measured(1, "A", true, 0, std::numeric_limits<double>::infinity(), std::nullopt,
                                           std::nullopt, "indigo-hid", 1);
    EXPECT_THROW(ack.toJSON(), EncodingError);
}

}  // namespace
}  // namespace velto
