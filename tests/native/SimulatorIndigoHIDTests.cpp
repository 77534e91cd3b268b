#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "native/SimulatorIndigoHID.hpp"
#include "support/RecordingSimulatorHIDBackend.hpp"
#include "support/ClockDriver.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using Sleeps = std::vector<Clock::Duration>;
using Capabilities = ISimulatorHIDBackend::Capabilities;

constexpr Capabilities kWithDigitizer{true, true, true, true};
constexpr Capabilities kPointerOnly{true, false, true, true};

struct HIDFixture {
    explicit HIDFixture(Capabilities capabilities)
        : backend(std::make_shared<RecordingSimulatorHIDBackend>(capabilities)),
          hid(backend, clock, [this](std::string message, std::string) { logLines.push_back(std::move(message)); }) {
        backend->setDevice("A", true);
    }

    template <class F>
    test::Driven<bool> run(F work) {
        return test::driveClock(clock, work);
    }

    ManualClock clock;
    std::shared_ptr<RecordingSimulatorHIDBackend> backend;
    Strings logLines;
    SimulatorIndigoHID hid;
};

TEST(SimulatorIndigoHID, LoadsOnceAndLogsWhatTheBackendOffers) {
    HIDFixture pointer(kPointerOnly);
    EXPECT_TRUE(pointer.hid.isAvailable());
    EXPECT_TRUE(pointer.hid.isAvailable());
    EXPECT_EQ(pointer.logLines, Strings{"[SimulatorIndigoHID] mouse=1 digitizer=0 keyboard=1"});

    HIDFixture none(Capabilities{});
    EXPECT_FALSE(none.hid.isAvailable());
    EXPECT_TRUE(none.logLines.empty());
    EXPECT_EQ(none.hid.clientError("A")->code, 1);
}

TEST(SimulatorIndigoHID, TapUsesTheFingerWhenThereIsADigitizer) {
    HIDFixture f(kWithDigitizer);
    auto tap = f.run([&] { return f.hid.tap("A", 0.25, 0.5); });
    EXPECT_TRUE(tap.result);
    EXPECT_EQ(tap.sleeps, Sleeps{60ms});
    EXPECT_EQ(f.backend->messages(), (Strings{"A digitizer 0 0.25 0.5 id=1 wait", "A digitizer 2 0.25 0.5 id=1 wait"}));
}

TEST(SimulatorIndigoHID, TapFallsBackToThePointerWithItsLongerHold) {
    HIDFixture f(kPointerOnly);
    auto tap = f.run([&] { return f.hid.tap("A", 0.25, 0.5); });
    EXPECT_TRUE(tap.result);
    EXPECT_EQ(tap.sleeps, Sleeps{120ms});
    EXPECT_EQ(f.backend->messages(), (Strings{"A pointer 1 0.25 0.5 wait", "A pointer 2 0.25 0.5 wait"}));
}

TEST(SimulatorIndigoHID, AReleaseRightAfterThePressWaitsOutTheHold) {
    for (const Capabilities capabilities : {kWithDigitizer, kPointerOnly}) {
        HIDFixture f(capabilities);
        ASSERT_TRUE(f.hid.touchDown("A", 0.5, 0.5));
        f.clock.advance(30ms);
        auto up = f.run([&] { return f.hid.touchUp("A", 0.5, 0.5); });
        EXPECT_TRUE(up.result);
        EXPECT_EQ(up.sleeps, Sleeps{50ms}) << "digitizer=" << capabilities.digitizer;
    }
}

TEST(SimulatorIndigoHID, AMoveWithoutATouchPressesFirstAtTheSamePoint) {
    HIDFixture finger(kWithDigitizer);
    EXPECT_TRUE(finger.hid.touchMove("A", 0.3, 0.4));
    EXPECT_EQ(finger.backend->messages(),
              (Strings{"A digitizer 0 0.3 0.4 id=1 wait", "A digitizer 1 0.3 0.4 id=1 nowait"}));

    HIDFixture pointer(kPointerOnly);
    EXPECT_TRUE(pointer.hid.touchMove("A", 0.3, 0.4));
    EXPECT_EQ(pointer.backend->messages(), (Strings{"A pointer 1 0.3 0.4 wait", "A pointer 6 0.3 0.4 nowait"}));
}

TEST(SimulatorIndigoHID, CoordinatesAreClampedToTheScreen) {
    HIDFixture f(kPointerOnly);
    EXPECT_TRUE(f.hid.touchDown("A", -0.2, 1.5));
    EXPECT_EQ(f.backend->messages(), Strings{"A pointer 1 0 1 wait"});
}

TEST(SimulatorIndigoHID, AFailedFingerFallsBackToThePointer) {
    HIDFixture f(kWithDigitizer);
    f.backend->failMessages("A digitizer");
    EXPECT_TRUE(f.hid.touchDown("A", 0.5, 0.5));
    EXPECT_EQ(f.backend->messages(), (Strings{"A digitizer 0 0.5 0.5 id=1 wait refused", "A pointer 1 0.5 0.5 wait"}));
}

TEST(SimulatorIndigoHID, SwipeStepsAndPausesFollowTheDuration) {
    struct Case {
        std::int32_t durationMs;
        SimulatorIndigoHID::SwipePlan plan;
    };
    const Case cases[] = {{100, {8, 12500}}, {320, {20, 16000}}, {280, {17, 16470}},
                          {0, {8, 1000}},    {-40, {8, 1000}},   {144, {9, 16000}}};
    for (const auto& c : cases) EXPECT_EQ(SimulatorIndigoHID::swipePlan(c.durationMs), c.plan) << c.durationMs;
}

TEST(SimulatorIndigoHID, SwipeTravelsInStraightSteps) {
    HIDFixture f(kPointerOnly);
    auto swipe = f.run([&] { return f.hid.swipe("A", 0, 0, 1, 0.5, 100); });
    EXPECT_TRUE(swipe.result);
    Sleeps expected{20ms};
    for (int step = 0; step < 8; ++step) expected.push_back(12500us);
    EXPECT_EQ(swipe.sleeps, expected);
    const Strings sent = f.backend->messages();
    ASSERT_EQ(sent.size(), 10u);
    EXPECT_EQ(sent.front(), "A pointer 1 0 0 wait");
    EXPECT_EQ(sent[1], "A pointer 6 0.125 0.0625 nowait");
    EXPECT_EQ(sent[8], "A pointer 6 1 0.5 nowait");
    EXPECT_EQ(sent.back(), "A pointer 2 1 0.5 wait");
}

TEST(SimulatorIndigoHID, TouchIdentitiesCountUpAndSkipZero) {
    EXPECT_EQ(SimulatorIndigoHID::nextTouchIdentity(0), 1u);
    EXPECT_EQ(SimulatorIndigoHID::nextTouchIdentity(41), 42u);
    EXPECT_EQ(SimulatorIndigoHID::nextTouchIdentity(4294967295u), 1u);

    HIDFixture f(kWithDigitizer);
    f.run([&] { return f.hid.tap("A", 0.5, 0.5); });
    f.run([&] { return f.hid.tap("A", 0.5, 0.5); });
    EXPECT_EQ(f.backend->messages()[2], "A digitizer 0 0.5 0.5 id=2 wait");
}

TEST(SimulatorIndigoHID, ButtonNamesMapToCodes) {
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"home", 0}, {"HOME", 0}, {"volume", 0}, {"lock", 1}, {"Power", 1}, {"side", 3000}, {"SIDE-BUTTON", 3000},
        {"siri", 0x400002}};
    for (const auto& [name, code] : cases) EXPECT_EQ(SimulatorIndigoHID::buttonCode(name), code) << name;
}

TEST(SimulatorIndigoHID, AButtonIsHeldFiftyMilliseconds) {
    HIDFixture f(kPointerOnly);
    EXPECT_FALSE(f.hid.pressButton("A", "home")) << "nothing loads the backend here";
    EXPECT_TRUE(f.backend->messages().empty());

    ASSERT_TRUE(f.hid.isAvailable());
    auto press = f.run([&] { return f.hid.pressButton("A", "Side-Button"); });
    EXPECT_TRUE(press.result);
    EXPECT_EQ(press.sleeps, Sleeps{50ms});
    EXPECT_EQ(f.backend->messages(), (Strings{"A button 3000 down wait", "A button 3000 up wait"}));
}

TEST(SimulatorIndigoHID, ADeviceThatIsNotBootedGetsNothingUntilItBoots) {
    HIDFixture f(kPointerOnly);
    f.backend->setDevice("B", false);
    EXPECT_FALSE(f.hid.touchDown("B", 0.5, 0.5));
    EXPECT_FALSE(f.hid.prepareDevice("B"));
    EXPECT_EQ(f.hid.clientError("B")->code, 3);
    EXPECT_EQ(f.hid.clientError("nope")->code, 2);

    f.backend->setDevice("B", true);
    EXPECT_TRUE(f.hid.touchDown("B", 0.5, 0.5));
    EXPECT_EQ(f.backend->clientsMade(), 1);
}

TEST(SimulatorIndigoHID, AClientKeepsServingUntilItsConnectionIsLost) {
    HIDFixture f(kPointerOnly);
    ASSERT_TRUE(f.hid.prepareDevice("A"));
    ASSERT_TRUE(f.hid.prepareDevice("A"));
    EXPECT_EQ(f.backend->clientsMade(), 1);
    f.backend->loseClients();
    EXPECT_TRUE(f.hid.touchDown("A", 0.5, 0.5));
    EXPECT_EQ(f.backend->clientsMade(), 2);
}

// ---- Keyboard --------------------------------------------------------------

TEST(SimulatorIndigoHIDKeyboard, KeyNamesMapToUsages) {
    using Key = SimulatorIndigoHID::KeyUsage;
    const std::pair<const char*, std::optional<Key>> cases[] = {
        {"KeyA", Key{4, false}},        {"keya", std::nullopt},       {"KeyZ", Key{29, false}},
        {"Keya", std::nullopt},         {"a", Key{4, false}},         {"A", Key{4, true}},
        {"f5", Key{62, false}},         {"F1", Key{58, false}},       {"F12", Key{69, false}},
        {"F0", std::nullopt},           {"F13", std::nullopt},        {"Fx", std::nullopt},
        {"Digit0", Key{39, false}},     {"Digit7", Key{36, false}},   {"DigitX", std::nullopt},
        {"ESCAPE", Key{41, false}},     {"esc", Key{41, false}},      {"Delete", Key{42, false}},
        {"Backspace", Key{42, false}},  {"ForwardDelete", Key{76, false}}, {"enter", Key{40, false}},
        {"Return", Key{40, false}},     {"Tab", Key{43, false}},      {"Space", Key{44, false}},
        {"Home", Key{74, false}},       {"PageUp", Key{75, false}},   {"End", Key{77, false}},
        {"PageDown", Key{78, false}},   {"ArrowRight", Key{79, false}}, {"ArrowLeft", Key{80, false}},
        {"ArrowDown", Key{81, false}},  {"ArrowUp", Key{82, false}},  {"?", Key{56, true}},
        {"", std::nullopt},             {"é", std::nullopt},          {"Hyper", std::nullopt}};
    for (const auto& [name, usage] : cases) EXPECT_EQ(SimulatorIndigoHID::usageForCode(name), usage) << name;
    EXPECT_EQ(SimulatorIndigoHID::usageForCode(std::nullopt), std::nullopt);
}

TEST(SimulatorIndigoHIDKeyboard, CharactersMapToTheUSLayout) {
    using Key = SimulatorIndigoHID::KeyUsage;
    const std::pair<char16_t, std::optional<Key>> cases[] = {
        {u'a', Key{4, false}},  {u'z', Key{29, false}}, {u'Q', Key{20, true}},  {u'1', Key{30, false}},
        {u'9', Key{38, false}}, {u'0', Key{39, false}}, {u'!', Key{30, true}},  {u'@', Key{31, true}},
        {u'(', Key{38, true}},  {u')', Key{39, true}},  {u'\n', Key{40, false}}, {u'\r', Key{40, false}},
        {u'\t', Key{43, false}}, {u' ', Key{44, false}}, {u'-', Key{45, false}}, {u'_', Key{45, true}},
        {u'+', Key{46, true}},  {u'{', Key{47, true}},  {u']', Key{48, false}}, {u'|', Key{49, true}},
        {u';', Key{51, false}}, {u'"', Key{52, true}},  {u'`', Key{53, false}}, {u'~', Key{53, true}},
        {u'<', Key{54, true}},  {u'.', Key{55, false}}, {u'/', Key{56, false}}, {u'\x1b', std::nullopt},
        {u'\x7f', std::nullopt}, {u'é', std::nullopt},   {char16_t(0xD83D), std::nullopt}};
    for (const auto& [unit, usage] : cases) {
        EXPECT_EQ(SimulatorIndigoHID::usageForCharacter(unit), usage) << static_cast<int>(unit);
    }
}

TEST(SimulatorIndigoHIDKeyboard, ModifiersArePressedInOrderAndReleasedInReverse) {
    HIDFixture f(kPointerOnly);
    auto press = f.run([&] { return f.hid.pressKey("A", "KeyZ", "cmd+shift"); });
    EXPECT_TRUE(press.result);
    EXPECT_EQ(press.sleeps, (Sleeps{35ms, 12ms}));
    EXPECT_EQ(f.backend->messages(),
              (Strings{"A key 7 227 down wait", "A key 7 225 down wait", "A key 7 29 down wait", "A key 7 29 up wait",
                       "A key 7 225 up wait", "A key 7 227 up wait"}));
    EXPECT_EQ(SimulatorIndigoHID::modifierUsages("Ctrl, Option", false), (std::vector<std::uint32_t>{224, 226}));
}

TEST(SimulatorIndigoHIDKeyboard, AnUnknownKeySendsNothing) {
    HIDFixture f(kPointerOnly);
    EXPECT_FALSE(f.hid.pressKey("A", "F13"));
    EXPECT_TRUE(f.backend->messages().empty());
}

TEST(SimulatorIndigoHIDKeyboard, TypingHoldsShiftForCapitalsAndSkipsWhatTheLayoutLacks) {
    HIDFixture f(kPointerOnly);
    auto typed = f.run([&] { return f.hid.typeText("A", "Hé\xF0\x9F\x98\x80"); });
    EXPECT_TRUE(typed.result);
    EXPECT_EQ(f.backend->messages(), (Strings{"A key 7 225 down wait", "A key 7 11 down wait", "A key 7 11 up wait",
                                              "A key 7 225 up wait"}));
    EXPECT_EQ(f.logLines, (Strings{"[SimulatorIndigoHID] mouse=1 digitizer=0 keyboard=1",
                                   "[SimulatorIndigoHID] skip unsupported char U+00E9",
                                   "[SimulatorIndigoHID] skip unsupported char U+D83D",
                                   "[SimulatorIndigoHID] skip unsupported char U+DE00"}));
}

TEST(SimulatorIndigoHIDKeyboard, EachMalformedByteStandsForAReplacementCharacter) {
    HIDFixture f(kPointerOnly);
    auto typed = f.run([&] { return f.hid.typeText("A", "\xE2\x82" "a"); });
    EXPECT_TRUE(typed.result);
    EXPECT_EQ(f.backend->messages(), (Strings{"A key 7 4 down wait", "A key 7 4 up wait"}));
    EXPECT_EQ(f.logLines, (Strings{"[SimulatorIndigoHID] mouse=1 digitizer=0 keyboard=1",
                                   "[SimulatorIndigoHID] skip unsupported char U+FFFD",
                                   "[SimulatorIndigoHID] skip unsupported char U+FFFD"}));
}

TEST(SimulatorIndigoHIDKeyboard, AFailedCharacterSpoilsTheResultButTypingGoesOn) {
    HIDFixture f(kPointerOnly);
    f.backend->failMessages("A key 7 4 up");
    auto typed = f.run([&] { return f.hid.typeText("A", "ab"); });
    EXPECT_FALSE(typed.result);
    EXPECT_EQ(f.backend->messages().back(), "A key 7 5 up wait");
    EXPECT_TRUE(f.hid.typeText("A", ""));
}

}  // namespace
}  // namespace velto
