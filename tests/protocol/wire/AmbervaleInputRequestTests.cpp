#include "protocol/wire/AmbervaleInputRequest.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

AmbervaleTouchEvent touch(std::string type) {
    AmbervaleTouchEvent event;
    event.type = std::move(type);
    return event;
}

AmbervaleInputRequest inputRequest(std::string type, std::optional<std::string> udid = std::nullopt,
                              std::optional<std::int64_t> seq = std::nullopt,
                              std::optional<AmbervaleTouchEvent> event = std::nullopt) {
    AmbervaleInputRequest out;
    out.type = std::move(type);
    out.udid = std::move(udid);
    out.seq = seq;
    out.event = std::move(event);
    return out;
}

const char* kFullInputRequest =
    R"({"type":"input","udid":"A1","seq":7,"sentAt":1718000000123.5,)"
    R"("event":{"type":"tap","x":0.5,"y":0.25},"pin":"123456","ticket":"t.k.n"})";

TEST(AmbervaleInputRequest, PingHasOnlyItsType) {
    auto decoded = AmbervaleInputRequest::fromJSON(parseJSON(R"({"type":"inputPing"})"));
    EXPECT_EQ(decoded, inputRequest("inputPing"));
    EXPECT_EQ(decoded.toJSON(), parseJSON(R"({"type":"inputPing"})"));
}

TEST(AmbervaleInputRequest, PeerJSONRoundTrips) {
    test::expectRoundTrip<AmbervaleInputRequest>(kFullInputRequest);
    test::expectRoundTrip<AmbervaleInputRequest>(R"({"type":"inputHello","ticket":""})");
    test::expectRoundTrip<AmbervaleInputRequest>(R"({"type":"inputInfo","seq":-3,"sentAt":0})");
}

TEST(AmbervaleInputRequest, KeyRules) {
    test::expectRequiredKeys<AmbervaleInputRequest>(kFullInputRequest, {"type"});
    test::expectOptionalKeys<AmbervaleInputRequest>(kFullInputRequest, {"udid", "seq", "sentAt", "event", "pin", "ticket"});
}

TEST(AmbervaleInputRequest, MalformedRequestsFailAsAWhole) {
    for (const char* text : {
             R"({"udid":"A"})",                                       // no type
             R"({"type":"inputPing","seq":1.5})",                     // seq not whole
             R"({"type":"inputPing","seq":"7"})",                     // seq as text
             R"({"type":"inputPing","seq":9223372036854775808})",     // seq beyond 64 bits
             R"({"type":"input","udid":"A","event":{"type":"tap","y":0.5}})",  // event lacks x
             R"({"type":"input","event":"tap"})",                     // event not an object
             R"({"type":"inputHello","pin":123456})",                 // pin as number
             R"(["inputPing"])",
         }) {
        EXPECT_THROW(AmbervaleInputRequest::fromJSON(parseJSON(text)), DecodingError) << text;
    }
}

TEST(AmbervaleInputRequest, UnknownKeysAndTypesAreKept) {
    auto decoded = AmbervaleInputRequest::fromJSON(parseJSON(R"({"type":"inputFuture","extra":[1,2],"seq":2})"));
    EXPECT_EQ(decoded.type, "inputFuture");
    EXPECT_EQ(decoded.seq, 2);
    EXPECT_EQ(decoded.toJSON(), parseJSON(R"({"type":"inputFuture","seq":2})"));
}

TEST(AmbervaleInputRequest, ResolvedEvent) {
    auto event = [](std::optional<std::string> udid, std::optional<std::int64_t> seq) {
        AmbervaleTouchEvent e = touch("tap");
        e.x = 0.5;
        e.y = 0.5;
        e.udid = std::move(udid);
        e.seq = seq;
        e.text = "kept";
        return e;
    };
    struct Case {
        const char* name;
        AmbervaleInputRequest request;
        std::optional<std::string> udid;
        std::optional<std::int64_t> seq;
    };
    const Case cases[] = {
        {"empty udid and no seq take the request's", inputRequest("input", "A", 5, event("", std::nullopt)), "A", 5},
        {"absent udid takes the request's", inputRequest("input", "A", 5, event(std::nullopt, std::nullopt)), "A", 5},
        {"the event's own values win", inputRequest("input", "A", 5, event("B", 9)), "B", 9},
        {"seq 0 of the event is its own", inputRequest("input", "A", 5, event("B", 0)), "B", 0},
        {"nothing to fill from", inputRequest("input", std::nullopt, std::nullopt, event("", std::nullopt)), std::nullopt,
         std::nullopt},
        {"request's empty udid is copied as is", inputRequest("input", "", 3, event(std::nullopt, std::nullopt)), "", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto resolved = c.request.resolvedEvent();
        ASSERT_TRUE(resolved);
        EXPECT_EQ(resolved->udid, c.udid);
        EXPECT_EQ(resolved->seq, c.seq);
        EXPECT_EQ(resolved->text, "kept");
        EXPECT_EQ(resolved->type, "tap");
        // The request itself is left as it was.
        EXPECT_EQ(c.request.event->text, "kept");
    }
    EXPECT_FALSE(inputRequest("input", "A", 5).resolvedEvent());
}

TEST(AmbervaleInputRequest, EncodedEventIsNested) {
    AmbervaleInputRequest withEvent = inputRequest("input", "A", 1, touch("home"));
    withEvent.sentAt = 10.0;
    EXPECT_EQ(withEvent.toJSON(),
              parseJSON(R"({"type":"input","udid":"A","seq":1,"sentAt":10,"event":{"type":"home","x":0,"y":0}})"));
}

}  // namespace
}  // namespace velto
