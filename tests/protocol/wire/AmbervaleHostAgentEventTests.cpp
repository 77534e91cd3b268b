#include "protocol/wire/AmbervaleHostAgentEvent.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullHostAgentEvent =
    R"({"index":3,"kind":"toolResult","text":"2 files changed","toolName":"git.status","toolCallId":"call_9",)"
    R"("isError":false})";

TEST(AmbervaleHostAgentEvent, PeerJSONRoundTrips) {
    test::expectRoundTrip<AmbervaleHostAgentEvent>(kFullHostAgentEvent);
    test::expectRoundTrip<AmbervaleHostAgentEvent>(R"({"index":0,"kind":"done"})");
}

TEST(AmbervaleHostAgentEvent, KeyRules) {
    test::expectRequiredKeys<AmbervaleHostAgentEvent>(kFullHostAgentEvent, {"index", "kind"});
    test::expectOptionalKeys<AmbervaleHostAgentEvent>(kFullHostAgentEvent, {"text", "toolName", "toolCallId", "isError"});
}

TEST(AmbervaleHostAgentEvent, SameIndexSameIdentityDifferentValue) {
    auto a = AmbervaleHostAgentEvent::fromJSON(parseJSON(R"({"index":4,"kind":"text","text":"one"})"));
    auto b = AmbervaleHostAgentEvent::fromJSON(parseJSON(R"({"index":4,"kind":"text","text":"two"})"));
    EXPECT_EQ(a.id(), b.id());
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace velto
