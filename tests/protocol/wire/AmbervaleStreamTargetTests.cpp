#include "protocol/wire/AmbervaleStreamTarget.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullStreamTarget =
    R"({"kind":"window","windowID":812,"displayID":1,"bundleID":"com.example.Editor",)"
    R"("udid":"U-1","label":"Editor — main.swift","targetKey":"win:812"})";

TEST(AmbervaleStreamTarget, PeerJSONRoundTrips) {
    test::expectRoundTrip<AmbervaleStreamTarget>(kFullStreamTarget);
    test::expectRoundTrip<AmbervaleStreamTarget>(R"({"kind":"simulator","udid":"ABC"})");
    test::expectRoundTrip<AmbervaleStreamTarget>(R"({"kind":"hologram","label":""})");
}

TEST(AmbervaleStreamTarget, KeyRules) {
    test::expectRequiredKeys<AmbervaleStreamTarget>(kFullStreamTarget, {"kind"});
    test::expectOptionalKeys<AmbervaleStreamTarget>(
        kFullStreamTarget, {"windowID", "displayID", "bundleID", "udid", "label", "targetKey"});
}

TEST(AmbervaleStreamTarget, NumbersMustBeWholeAndWithin64Bits) {
    EXPECT_EQ(AmbervaleStreamTarget::fromJSON(parseJSON(R"({"kind":"window","windowID":5.0})")).windowID, 5);
    for (const char* text : {R"({"kind":"window","windowID":5.5})", R"({"kind":"window","windowID":"5"})",
                             R"({"kind":"window","windowID":9223372036854775808})"}) {
        EXPECT_THROW(AmbervaleStreamTarget::fromJSON(parseJSON(text)), DecodingError) << text;
    }
}

TEST(AmbervaleStreamTarget, MakersWriteOnlyTheirOwnKeys) {
    struct Case {
        AmbervaleStreamTarget target;
        const char* json;
    };
    const Case cases[] = {
        {AmbervaleStreamTarget::simulator("ABC", "iPhone 15"), R"({"kind":"simulator","label":"iPhone 15","udid":"ABC"})"},
        {AmbervaleStreamTarget::simulator(std::nullopt), R"({"kind":"simulator"})"},
        {AmbervaleStreamTarget::window(9, "com.example", std::nullopt),
         R"({"bundleID":"com.example","kind":"window","windowID":9})"},
        {AmbervaleStreamTarget::window(9), R"({"kind":"window","windowID":9})"},
        {AmbervaleStreamTarget::display(2, "Built-in"), R"({"displayID":2,"kind":"display","label":"Built-in"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(writeCompactJSON(c.target.toJSON()), c.json);
        EXPECT_FALSE(c.target.toJSON().contains("targetKey"));
    }
}

}  // namespace
}  // namespace velto
