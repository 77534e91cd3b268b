#include "protocol/wire/AmbervaleTouchEvent.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullTouchEvent =
    R"({"type":"swipe","x":0.25,"y":0.5,"endX":0.75,"endY":0.125,"text":"héllo","key":"Enter",)"
    R"("modifiers":"cmd+shift","button":"right","scrollDX":-3.5,"scrollDY":12,"udid":"ABC","seq":41})";

TEST(AmbervaleTouchEvent, PeerJSONRoundTrips) {
    test::expectRoundTrip<AmbervaleTouchEvent>(kFullTouchEvent);
    test::expectRoundTrip<AmbervaleTouchEvent>(R"({"type":"tap","x":0,"y":1})");
    test::expectRoundTrip<AmbervaleTouchEvent>(R"({"type":"move","x":1e-7,"y":0.3333333333333333})");
}

TEST(AmbervaleTouchEvent, KeyRules) {
    test::expectRequiredKeys<AmbervaleTouchEvent>(kFullTouchEvent, {"type", "x", "y"});
    test::expectOptionalKeys<AmbervaleTouchEvent>(kFullTouchEvent, {"endX", "endY", "text", "key", "modifiers", "button",
                                                          "scrollDX", "scrollDY", "udid", "seq"});
}

TEST(AmbervaleTouchEvent, CoordinatesAreNumbersAndSequenceIsWhole) {
    for (const char* text : {R"({"type":"tap","x":"0.5","y":0.5})", R"({"type":"tap","x":0.5,"y":true})",
                             R"({"type":"tap","x":0.5,"y":0.5,"seq":1.5})"}) {
        EXPECT_THROW(AmbervaleTouchEvent::fromJSON(parseJSON(text)), DecodingError) << text;
    }
    auto event = AmbervaleTouchEvent::fromJSON(parseJSON(R"({"type":"tap","x":1,"y":2,"modifiers":null})"));
    EXPECT_EQ(event.x, 1.0);
    EXPECT_FALSE(event.modifiers.has_value());
}

TEST(AmbervaleTouchEvent, NonFiniteCoordinatesHaveNoJSONForm) {
    AmbervaleTouchEvent event;
    event.type = "tap";
    event.x = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(event.toJSON(), EncodingError);
    event.x = 0.5;
    event.scrollDY = std::numeric_limits<double>::infinity();
    EXPECT_THROW(event.toJSON(), EncodingError);
}

TEST(AmbervaleTouchEvent, ModifierWords) {
    using Keys = AmbervaleTouchEvent::ModifierKeys;
    struct Case {
        std::optional<std::string> text;
        Keys expected;  // command, control, option, shift
    };
    const Case cases[] = {
        {std::nullopt, {}},
        {"", {}},
        {"Cmd+Shift", {true, false, false, true}},
        {"COMMAND", {true, false, false, false}},
        {"controlled", {false, true, false, false}},
        {"ctrl-alt", {false, true, true, false}},
        {"option,shift", {false, false, true, true}},
        {"meta hyper", {}},
        {"cmd|ctrl|opt|shift", {true, true, false, true}},
        {"SHİFT", {}},  // dotted capital I lower-cases to i and a combining dot
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<absent>"));
        std::optional<std::string_view> view;
        if (c.text) view = *c.text;
        EXPECT_EQ(AmbervaleTouchEvent::parseModifiers(view), c.expected);
        AmbervaleTouchEvent event;
        event.type = "key";
        event.modifiers = c.text;
        EXPECT_EQ(event.modifierKeys(), c.expected);
    }
}

}  // namespace
}  // namespace velto
