#include "protocol/wire/AmbervaleHostAgentPollResult.hpp"

#include <gtest/gtest.h>

#include "ListKeyChecks.hpp"
#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullHostAgentPollResult =
    R"({"jobId":"job-7","events":[{"index":5,"kind":"text","text":"Looking"},)"
    R"({"index":6,"kind":"toolCall","toolName":"read","toolCallId":"c1"}],"done":false,"error":"no job",)"
    R"("nextIndex":7})";

TEST(AmbervaleHostAgentPollResult, PeerJSONRoundTripsWithEventsInOrder) {
    test::expectRoundTrip<AmbervaleHostAgentPollResult>(kFullHostAgentPollResult);
    const auto result = AmbervaleHostAgentPollResult::fromJSON(parseJSON(kFullHostAgentPollResult));
    ASSERT_EQ(result.events.size(), 2u);
    EXPECT_EQ(result.events[0].index, 5);
    EXPECT_EQ(result.events[1].toolCallId, "c1");
}

TEST(AmbervaleHostAgentPollResult, KeyRules) {
    test::expectRequiredKeys<AmbervaleHostAgentPollResult>(kFullHostAgentPollResult, {"jobId", "done", "nextIndex"});
    test::expectRequiredListKeys<AmbervaleHostAgentPollResult>(kFullHostAgentPollResult, {"events"});
    test::expectOptionalKeys<AmbervaleHostAgentPollResult>(kFullHostAgentPollResult, {"error"});
}

TEST(AmbervaleHostAgentPollResult, FinishedJobWithoutEvents) {
    const char* text = R"({"jobId":"j","events":[],"done":true,"nextIndex":0})";
    const auto result = AmbervaleHostAgentPollResult::fromJSON(parseJSON(text));
    EXPECT_TRUE(result.done);
    EXPECT_TRUE(result.events.empty());
    EXPECT_EQ(writeCompactJSON(result.toJSON()), R"({"done":true,"events":[],"jobId":"j","nextIndex":0})");
    EXPECT_THROW(AmbervaleHostAgentPollResult::fromJSON(parseJSON(R"({"jobId":"j","events":[],"done":true})")),
                 DecodingError);
}

TEST(AmbervaleHostAgentPollResult, ABrokenEventFailsTheWholeResult) {
    Json json = parseJSON(kFullHostAgentPollResult);
    json["events"][1].erase("kind");
    try {
        (void)AmbervaleHostAgentPollResult::fromJSON(json);
        FAIL() << "decoded a result with a broken event";
    } catch (const DecodingError& e) {
        EXPECT_NE(std::string(e.what()).find("\"kind\""), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace velto
