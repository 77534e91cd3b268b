#include "protocol/wire/AmbervaleAutomationStep.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "RecordShapeChecks.hpp"
#include "protocol/wire/AmbervaleStreamTarget.hpp"

namespace velto {
namespace {

const char* kFullAutomationStep =
    R"({"kind":"setStreamTarget","id":"6F1C2B9E-3F8A-4D6B-9C0E-1A2B3C4D5E6F","bundleID":"com.example.Editor",)"
    R"("name":"Editor","path":"/Applications/Editor.app","milliseconds":1500,"x":10,"y":20.5,"text":"héllo",)"
    R"("key":"return","streamKind":"window","windowID":812,"displayID":1,"label":"Editor — main"})";

AmbervaleAutomationStep step(std::string kind) {
    AmbervaleAutomationStep s;
    s.kind = std::move(kind);
    s.id = "S1";
    return s;
}

std::string repeat(const std::string& unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

const std::string kOpen = "\u201C";
const std::string kClose = "\u201D";
const std::string kEllipsis = "\u2026";
const std::string kFlag = "\U0001F1E7\U0001F1F7";  // one character, two code points
const std::string kAccented = "e\u0301";          // one character, combining mark

TEST(AmbervaleAutomationStep, SummaryTexts) {
    struct Case {
        const char* what;
        AmbervaleAutomationStep step;
        std::string expected;
    };
    auto with = [](AmbervaleAutomationStep s, auto set) {
        set(s);
        return s;
    };
    using S = AmbervaleAutomationStep;
    const Case cases[] = {
        {"wait without duration", step("wait"), "Wait 0 ms"},
        {"wait", with(step("wait"), [](S& s) { s.milliseconds = 1500; }), "Wait 1500 ms"},
        {"click", with(step("click"), [](S& s) { s.x = 10; s.y = 20.5; }), "Click 10.00, 20.50"},
        {"click without point", step("click"), "Click 0.00, 0.00"},
        {"click rounds", with(step("click"), [](S& s) { s.x = -0.125; s.y = 2.999; }), "Click -0.12, 3.00"},
        {"type nothing", step("typeText"), "Type " + kOpen + kClose},
        {"type empty", with(step("typeText"), [](S& s) { s.text = ""; }), "Type " + kOpen + kClose},
        {"type 24", with(step("typeText"), [](S& s) { s.text = std::string(24, 'a'); }),
         "Type " + kOpen + std::string(24, 'a') + kClose},
        {"type 25", with(step("typeText"), [](S& s) { s.text = std::string(25, 'a'); }),
         "Type " + kOpen + std::string(24, 'a') + kEllipsis + kClose},
        {"type 24 flags", with(step("typeText"), [](S& s) { s.text = repeat(kFlag, 24); }),
         "Type " + kOpen + repeat(kFlag, 24) + kClose},
        {"type 25 flags", with(step("typeText"), [](S& s) { s.text = repeat(kFlag, 25); }),
         "Type " + kOpen + repeat(kFlag, 24) + kEllipsis + kClose},
        {"type 25 accented", with(step("typeText"), [](S& s) { s.text = repeat(kAccented, 25); }),
         "Type " + kOpen + repeat(kAccented, 24) + kEllipsis + kClose},
        {"launch by path only", with(step("launchApp"), [](S& s) { s.path = "/Applications/X.app"; }), "Launch app"},
        {"launch empty name", with(step("launchApp"), [](S& s) { s.name = ""; s.bundleID = "com.x"; }), "Launch "},
        {"launch bundle", with(step("launchApp"), [](S& s) { s.bundleID = "com.x"; }), "Launch com.x"},
        {"launch name first", with(step("launchApp"), [](S& s) { s.name = "Xcode"; s.bundleID = "com.x"; }),
         "Launch Xcode"},
        {"focus", with(step("focusApp"), [](S& s) { s.bundleID = "com.y"; }), "Focus com.y"},
        {"focus nothing", step("focusApp"), "Focus app"},
        {"key", with(step("key"), [](S& s) { s.key = "return"; }), "Key return"},
        {"key absent", step("key"), "Key ?"},
        {"stream", with(step("setStreamTarget"), [](S& s) { s.streamKind = "display"; }), "Stream display"},
        {"stream absent", step("setStreamTarget"), "Stream ?"},
        {"unknown kind", with(step("scroll"), [](S& s) { s.x = 1; }), "scroll"},
        {"kind compared exactly", with(step("Wait"), [](S& s) { s.milliseconds = 5; }), "Wait"},
        {"empty kind", step(""), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.step.summary(), c.expected) << c.what;
}

void expectFreshId(const AmbervaleAutomationStep& s, std::set<std::string>& seen) {
    ASSERT_EQ(s.id.size(), 36u) << s.id;
    for (std::size_t i = 0; i < s.id.size(); ++i) {
        const char c = s.id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(c, '-') << s.id;
        } else {
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << s.id;
        }
    }
    EXPECT_TRUE(seen.insert(s.id).second) << "id drawn twice: " << s.id;
}

TEST(AmbervaleAutomationStep, MakersFillOnlyTheirFieldsAndDrawFreshIds) {
    using S = AmbervaleAutomationStep;
    struct Case {
        S step;
        const char* jsonWithoutId;
    };
    const Case cases[] = {
        {S::launchApp("com.x", std::nullopt, "/A.app"), R"({"bundleID":"com.x","kind":"launchApp","path":"/A.app"})"},
        {S::launchApp(std::nullopt, std::nullopt, std::nullopt), R"({"kind":"launchApp"})"},
        {S::focusApp(std::nullopt, "Mail"), R"({"kind":"focusApp","name":"Mail"})"},
        {S::wait(250), R"({"kind":"wait","milliseconds":250})"},
        {S::click(10, 20.5), R"({"kind":"click","x":10,"y":20.5})"},
        {S::typeText("hi"), R"({"kind":"typeText","text":"hi"})"},
        {S::pressKey("escape"), R"({"key":"escape","kind":"key"})"},
        {S::setStreamTarget(AmbervaleStreamTarget::window(812, "com.example", "Editor")),
         R"({"bundleID":"com.example","kind":"setStreamTarget","label":"Editor","streamKind":"window","windowID":812})"},
        {S::setStreamTarget(AmbervaleStreamTarget::display(2)),
         R"({"displayID":2,"kind":"setStreamTarget","streamKind":"display"})"},
    };
    std::set<std::string> seen;
    for (const Case& c : cases) {
        expectFreshId(c.step, seen);
        Json written = c.step.toJSON();
        EXPECT_EQ(written.at("id"), c.step.id);
        written.erase("id");
        EXPECT_EQ(written.dump(), c.jsonWithoutId);
    }
}

TEST(AmbervaleAutomationStep, StreamTargetStepDropsSimulatorIdentifierAndKey) {
    AmbervaleStreamTarget target = AmbervaleStreamTarget::simulator("UDID-1", "iPhone 15");
    target.targetKey = "sim:UDID-1";
    const auto made = AmbervaleAutomationStep::setStreamTarget(target);
    EXPECT_EQ(made.streamKind, "simulator");
    EXPECT_EQ(made.label, "iPhone 15");
    EXPECT_FALSE(made.windowID || made.displayID || made.bundleID);
    const std::string text = made.toJSON().dump();
    EXPECT_EQ(text.find("UDID-1"), std::string::npos) << text;
    EXPECT_EQ(made.summary(), "Stream simulator");
}

TEST(AmbervaleAutomationStep, PeerJSONRoundTrips) {
    test::expectRoundTrip<AmbervaleAutomationStep>(kFullAutomationStep);
    test::expectRoundTrip<AmbervaleAutomationStep>(R"({"kind":"scroll","id":"x","x":-3.25})");
    test::expectRoundTrip<AmbervaleAutomationStep>(R"({"kind":"","id":"","text":""})");
}

TEST(AmbervaleAutomationStep, KeyRules) {
    test::expectRequiredKeys<AmbervaleAutomationStep>(kFullAutomationStep, {"kind", "id"});
    test::expectOptionalKeys<AmbervaleAutomationStep>(
        kFullAutomationStep, {"bundleID", "name", "path", "milliseconds", "x", "y", "text", "key", "streamKind", "windowID",
                "displayID", "label"});
}

TEST(AmbervaleAutomationStep, OnlyKindAndIdWriteExactlyThoseKeys) {
    EXPECT_EQ(writeCompactJSON(step("wait").toJSON()), R"({"id":"S1","kind":"wait"})");
    const auto read = AmbervaleAutomationStep::fromJSON(parseJSON(R"({"kind":"wait","id":"S1","milliseconds":null})"));
    EXPECT_FALSE(read.milliseconds);
    EXPECT_EQ(read, step("wait"));
}

TEST(AmbervaleAutomationStep, WholeNumberFieldsRefuseFractions) {
    for (const char* key : {"milliseconds", "windowID", "displayID"}) {
        Json json = parseJSON(R"({"kind":"wait","id":"S1"})");
        json[key] = 1.5;
        EXPECT_THROW(AmbervaleAutomationStep::fromJSON(json), DecodingError) << key;
    }
}

TEST(AmbervaleAutomationStep, NonFinitePointCannotBeWritten) {
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    for (double value : bad) {
        auto s = AmbervaleAutomationStep::click(value, 1);
        EXPECT_THROW((void)s.toJSON(), EncodingError);
        s = AmbervaleAutomationStep::click(1, value);
        EXPECT_THROW((void)s.toJSON(), EncodingError);
    }
}

}  // namespace
}  // namespace velto
