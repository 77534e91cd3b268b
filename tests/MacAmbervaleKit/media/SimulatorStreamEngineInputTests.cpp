#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "MacAmbervaleKit/core/MainActor.hpp"
#include "support/RecordingAppleScriptRunner.hpp"
#include "MacAmbervaleKit/media/SimulatorMenuScripts.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamEngine.hpp"
#include "support/RecordingX11EventPoster.hpp"
#include "support/DesktopRecords.hpp"
#include "support/StreamEnginePeer.hpp"
#include "support/FakeStreamEnvironment.hpp"
#include "support/LogCapture.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using InputKind = SynthesizedInputEvent::Kind;
using Route = SynthesizedInputDelivery::Route;

AmbervaleTouchEvent touch(std::string type, double x = 0.5, double y = 0.5) {
    AmbervaleTouchEvent event;
    event.type = std::move(type);
    event.x = x;
    event.y = y;
    return event;
}

AmbervaleTouchEvent keyEvent(std::string key, std::optional<std::string> modifiers = std::nullopt) {
    AmbervaleTouchEvent event = touch("key");
    event.key = std::move(key);
    event.modifiers = std::move(modifiers);
    return event;
}

AmbervaleTouchEvent typed(std::string text) {
    AmbervaleTouchEvent event = touch("typeText");
    event.text = std::move(text);
    return event;
}

DesktopWindow placed(DesktopWindow window, std::int64_t x, std::int64_t y, std::optional<pid_t> pid) {
    window.x = x;
    window.y = y;
    window.pid = pid;
    return window;
}

class SimulatorStreamEngineInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        actor_.start();
        const auto environment = fakes_.on(actor_.executor());
        engine_ = actor_.call([&] {
            auto engine = SimulatorStreamEngine::create(environment);
            engine->setInputServices({poster_, scripts_});
            return engine;
        });
    }
    void TearDown() override {
        actor_.call([&] { engine_.reset(); });
        actor_.stop();
    }

    void process(AmbervaleTouchEvent event) {
        actor_.run([&]() -> boost::asio::awaitable<void> { co_await engine_->processTouchEvent(event); });
    }

    // A shared window 0x500 of process 4242 at (100, 50), 400 x 300.
    void shareWindow(std::optional<pid_t> pid = 4242) {
        desktop_->windowList = {placed(test::window(0x500, "Notes", "notes", "Notes", 400, 300), 100, 50, pid)};
        actor_.call([&] { test::StreamEnginePeer::target(*engine_).streamTarget = AmbervaleStreamTarget::window(0x500); });
    }

    // The simulator app (found by its desktop entry) showing "iPhone 15" at
    // (10, 20), 240 x 480, as process 777; installed says whether its entry is.
    void showSimulator(bool installed = true) {
        if (installed) {
            desktop_->apps = {test::app("com.apple.iphonesimulator.desktop", "Simulator", "fake_simulator", "Simulator")};
        }
        desktop_->windowList = {placed(test::window(0x600, "iPhone 15 \xE2\x80\x94 iOS 17.2", "Simulator", "Simulator", 240, 480),
                                       10, 20, 777)};
        actor_.call([&] { test::StreamEnginePeer::target(*engine_).preferredDeviceName = "iPhone 15"; });
    }

    bool waitForLog(const std::string& fragment) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log_.contains(fragment)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    test::LogCapture log_;
    MainActor actor_;
    test::FakeStreamEnvironment fakes_;
    ManualClock& clock_ = fakes_.clock;
    std::shared_ptr<FakeDesktopSession>& desktop_ = fakes_.desktop;
    std::shared_ptr<RecordingX11EventPoster> poster_ = std::make_shared<RecordingX11EventPoster>();
    std::shared_ptr<RecordingAppleScriptRunner> scripts_ = std::make_shared<RecordingAppleScriptRunner>();
    std::shared_ptr<SimulatorStreamEngine> engine_;
};

TEST(SimulatorStreamEngineInputTables, NamedKeysGiveMacKeyCodes) {
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
        {"enter", 36},      {"Return", 36},      {"BACKSPACE", 51}, {"delete", 51},      {"forwardDelete", 117},
        {"tab", 48},        {"Escape", 53},      {"esc", 53},       {"space", 49},       {"ArrowLeft", 123},
        {"left", 123},      {"arrowright", 124}, {"right", 124},    {"ArrowDown", 125},  {"down", 125},
        {"arrowup", 126},   {"up", 126},         {"home", 115},     {"end", 119},        {"PageUp", 116},
        {"pagedown", 121},  {"KeyA", 0},         {"keyz", 6},       {"KeyM", 46},        {"KeyQ", 12},
        {"Digit0", 29},     {"digit5", 23},      {"Digit9", 25},    {"F1", 122},         {"f5", 96},
        {"F12", 111},       {"F13", std::nullopt}, {"F0", std::nullopt}, {"F", std::nullopt},
        {"KeyAB", std::nullopt}, {"Key1", std::nullopt}, {"DigitA", std::nullopt}, {"\xC3\xA9", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, code] : cases) EXPECT_EQ(SimulatorStreamEngine::virtualKeyCode(name), code) << name;
}

TEST(SimulatorStreamEngineInputTables, ModifierWordsAreFoundAnywhereInAnyCase) {
    using Flags = SynthesizedInputEvent::Flags;
    const std::vector<std::pair<std::optional<std::string>, Flags>> cases = {
        {"Cmd+Shift", {true, false, false, true}},
        {"command", {true, false, false, false}},
        {"CTRL-ALT", {false, true, true, false}},
        {"control option", {false, true, true, false}},
        {"shift,cmd,ctrl,alt", {true, true, true, true}},
        {"hyper", {}},
        {std::nullopt, {}},
    };
    for (const auto& [text, flags] : cases) {
        EXPECT_EQ(SimulatorStreamEngine::modifierFlags(text), flags) << text.value_or("(none)");
    }
}

TEST_F(SimulatorStreamEngineInputTest, ClicksCountOnOneSpotWithinTheDoubleClickInterval) {
    struct Step {
        Clock::Duration wait;
        std::pair<double, double> point;
        std::int64_t count;
    };
    const std::vector<Step> steps = {
        {0ms, {100, 100}, 1},   {100ms, {100, 100}, 2}, {100ms, {103, 97}, 3},    {100ms, {100, 100}, 3},
        {500ms, {100, 100}, 3}, {501ms, {100, 100}, 1}, {100ms, {105.9, 100}, 2}, {100ms, {111.9, 100}, 1},
    };
    for (const Step& step : steps) {
        clock_.advance(step.wait);
        const auto count = actor_.call([&] {
            engine_->updateClickState(step.point);
            return test::StreamEnginePeer::input(*engine_).clickState;
        });
        EXPECT_EQ(count, step.count) << step.point.first << "," << step.point.second;
    }
}

TEST_F(SimulatorStreamEngineInputTest, FractionsLandInsideTheTargetRectangle) {
    struct Case {
        std::string kind;
        double x, y;
        std::pair<double, double> point;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"window", 0.5, 0.5, {300, 200}},      {"window", 1, 1, {499, 349}},   {"window", -0.3, 0, {100, 50}},
        {"window", nan, 2, {100, 349}},        {"display", 0.25, 0.5, {200, 200}},
        // The simulator's frame starts with its top inset.
        {"simulator", 0, 0, {100, 50}},        {"simulator", 0, 0.022, {100, 50}},
        {"simulator", 0.5, 1, {300, 50 + 300 * 0.978}},
    };
    for (const Case& c : cases) {
        const auto point = actor_.call([&] {
            test::StreamEnginePeer::capture(*engine_).cachedBounds = {100, 50, 400, 300};
            test::StreamEnginePeer::target(*engine_).streamTarget.kind = c.kind;
            return engine_->pointerPoint(c.x, c.y);
        });
        EXPECT_DOUBLE_EQ(point.first, c.point.first) << c.kind << " " << c.x << "," << c.y;
        EXPECT_DOUBLE_EQ(point.second, c.point.second) << c.kind << " " << c.x << "," << c.y;
    }
}

TEST_F(SimulatorStreamEngineInputTest, AnEventNamingAnotherDeviceIsRefused) {
    actor_.call([&] {
        test::StreamEnginePeer::target(*engine_).preferredDeviceUDID = "ABC-1";
        engine_->setSessionLabel("sim:abc-1");
    });
    const auto refused = [&](std::optional<std::string> udid) {
        AmbervaleTouchEvent event = touch("hover");
        event.udid = std::move(udid);
        return actor_.call([&] { return engine_->routeViewerInput(event, nullptr); });
    };
    const auto refusal = refused("  OTHER-2 ");
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->type, "streamError");
    EXPECT_EQ(refusal->code, "unknown-target");
    EXPECT_EQ(refusal->message,
              "this event names device other-2, but the dedicated input channel is not available on this Ambervale. "
              "Send the event without \"udid\" to target this socket's own session (sim:abc-1).");
    EXPECT_FALSE(refusal->limit);
    EXPECT_FALSE(refusal->active);
    EXPECT_FALSE(refused(" abc-1\n"));
    EXPECT_FALSE(refused(std::nullopt));

    std::optional<std::string> handedOver;
    actor_.call([&] {
        engine_->setForeignInputHandler([&](const AmbervaleTouchEvent&, SimulatorStreamEngine::ViewerKey,
                                            const std::string& udid) { handedOver = udid; });
    });
    EXPECT_FALSE(refused("OTHER-2"));
    EXPECT_EQ(handedOver, "other-2");

    actor_.call([&] { test::StreamEnginePeer::target(*engine_).preferredDeviceUDID.reset(); });
    handedOver.reset();
    EXPECT_FALSE(refused("OTHER-2"));
    EXPECT_FALSE(handedOver);
}

TEST_F(SimulatorStreamEngineInputTest, AWindowTapPressesAtOnceAndReleasesLaterAtTheSamePoint) {
    shareWindow();
    process(touch("tap"));
    const auto calls = poster_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].warp, (std::pair<double, double>{300, 200}));
    ASSERT_TRUE(calls[1].event);
    EXPECT_EQ(calls[1].event->kind, InputKind::leftMouseDown);
    EXPECT_EQ(calls[1].event->clickState, 1);
    EXPECT_EQ(calls[1].event->pressure, 1.0);
    EXPECT_EQ(calls[1].event->deltaX, 300);
    EXPECT_EQ(calls[1].delivery, (SynthesizedInputDelivery{Route::window, 0x500, 4242}));

    ASSERT_TRUE(clock_.waitForSleepers(1));
    clock_.advance(59ms);
    EXPECT_EQ(poster_->events().size(), 1u);
    clock_.advance(1ms);
    ASSERT_TRUE(poster_->waitForEvents(2));
    const auto release = poster_->events()[1];
    EXPECT_EQ(release.kind, InputKind::leftMouseUp);
    EXPECT_EQ(release.pressure, 0);
    EXPECT_EQ(std::pair(release.x, release.y), (std::pair<double, double>{300, 200}));
    EXPECT_EQ(release.deltaX, 0);
}

TEST_F(SimulatorStreamEngineInputTest, PointerTypesBecomeTheirMouseEvents) {
    shareWindow();
    AmbervaleTouchEvent rightDown = touch("down");
    rightDown.button = "right";
    AmbervaleTouchEvent swipe = touch("swipe", 0.25, 0.5);
    swipe.endX = 0.75;
    AmbervaleTouchEvent bare = touch("swipe");
    process(touch("down"));
    process(touch("down"));
    process(touch("move", 0.75, 0.5));
    process(touch("up", 0.75, 0.5));
    process(touch("hover"));
    process(rightDown);
    process(swipe);
    process(bare);
    std::vector<std::tuple<InputKind, double, std::int64_t>> seen;
    for (const auto& event : poster_->events()) seen.emplace_back(event.kind, event.x, event.clickState);
    const std::vector<std::tuple<InputKind, double, std::int64_t>> expected = {
        {InputKind::leftMouseDown, 300, 1}, {InputKind::leftMouseDown, 300, 2}, {InputKind::leftMouseDragged, 400, 2},
        {InputKind::leftMouseUp, 400, 2},   {InputKind::mouseMoved, 300, 2},    {InputKind::rightMouseDown, 300, 3},
        {InputKind::leftMouseDown, 200, 1}, {InputKind::leftMouseDragged, 400, 1}, {InputKind::leftMouseUp, 400, 1},
        {InputKind::leftMouseDown, 300, 1}, {InputKind::leftMouseDragged, 300, 1}, {InputKind::leftMouseUp, 300, 1},
    };
    EXPECT_EQ(seen, expected);
}

TEST_F(SimulatorStreamEngineInputTest, ADisplayGetsSessionWideEventsAndWarpsForScrolls) {
    // The capture of a display keeps its bounds.
    actor_.call([&] {
        test::StreamEnginePeer::target(*engine_).streamTarget = AmbervaleStreamTarget::display(7);
        test::StreamEnginePeer::capture(*engine_).cachedBounds = {0, 0, 1280, 720};
    });
    struct Case {
        std::optional<double> dx, dy;
        std::int32_t vertical, horizontal;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 10, -1, 0},
        {30, -50, 3, 2},
        {-1e300, 1e300, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min()},
    };
    for (const Case& c : cases) {
        poster_->clear();
        AmbervaleTouchEvent scroll = touch("scroll", 0.5, 0.5);
        scroll.scrollDX = c.dx;
        scroll.scrollDY = c.dy;
        process(scroll);
        const auto calls = poster_->calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].warp, (std::pair<double, double>{640, 360}));
        EXPECT_EQ(calls[1].event->wheelVertical, c.vertical);
        EXPECT_EQ(calls[1].event->wheelHorizontal, c.horizontal);
        EXPECT_EQ(calls[1].delivery->route, Route::display);
    }
    poster_->clear();
    AmbervaleTouchEvent tiny = touch("scroll");
    tiny.scrollDY = 0.01;
    process(tiny);
    EXPECT_TRUE(poster_->calls().empty());
}

TEST_F(SimulatorStreamEngineInputTest, KeysAndTextBecomeKeyPairs) {
    actor_.call([&] { test::StreamEnginePeer::target(*engine_).streamTarget = AmbervaleStreamTarget::display(7); });
    struct Case {
        AmbervaleTouchEvent event;
        std::vector<std::tuple<InputKind, std::uint16_t, std::string, SynthesizedInputEvent::Flags>> expected;
    };
    const SynthesizedInputEvent::Flags none, cmdShift{true, false, false, true};
    const std::vector<Case> cases = {
        {keyEvent("KeyA", "cmd+SHIFT"), {{InputKind::keyDown, 0, "", cmdShift}, {InputKind::keyUp, 0, "", cmdShift}}},
        {keyEvent(" Enter\n"), {{InputKind::keyDown, 36, "", none}, {InputKind::keyUp, 36, "", none}}},
        {keyEvent("\xC3\xA9", "shift"),
         {{InputKind::keyDown, 0, "\xC3\xA9", {false, false, false, true}}, {InputKind::keyUp, 0, "\xC3\xA9", {false, false, false, true}}}},
        {keyEvent("F13"), {}},
        {keyEvent("ab"), {}},
        {keyEvent(" "), {}},
        {typed("\xC3\xA9\xF0\x9F\x98\x80"),
         {{InputKind::keyDown, 0, "\xC3\xA9", none},
          {InputKind::keyUp, 0, "\xC3\xA9", none},
          {InputKind::keyDown, 0, "\xF0\x9F\x98\x80", none},
          {InputKind::keyUp, 0, "\xF0\x9F\x98\x80", none}}},
        {typed(""), {}},
    };
    for (const Case& c : cases) {
        poster_->clear();
        process(c.event);
        std::vector<std::tuple<InputKind, std::uint16_t, std::string, SynthesizedInputEvent::Flags>> seen;
        for (const auto& event : poster_->events()) seen.emplace_back(event.kind, event.keyCode, event.text, event.flags);
        EXPECT_EQ(seen, c.expected) << c.event.key.value_or(c.event.text.value_or(""));
    }
}

TEST_F(SimulatorStreamEngineInputTest, TypedTextIsPreparedWholeBeforeItsFirstKeyIsPosted) {
    shareWindow();
    process(typed("\xC3\xA9\xF0\x9F\x98\x80"));
    const auto preparations = poster_->preparations();
    ASSERT_EQ(preparations.size(), 1u);
    EXPECT_EQ(preparations[0].postedBefore, 0u);
    EXPECT_EQ(preparations[0].events, poster_->events());
    EXPECT_EQ(poster_->events().size(), 4u);
}

TEST_F(SimulatorStreamEngineInputTest, QueuedEventsAreHandledInArrivalOrder) {
    actor_.call([&] {
        test::StreamEnginePeer::target(*engine_).streamTarget = AmbervaleStreamTarget::display(7);
        for (const char* text : {"a", "b", "c"}) engine_->handleTouchEvent(typed(text));
    });
    ASSERT_TRUE(poster_->waitForEvents(6));
    std::string order;
    for (const auto& event : poster_->events()) {
        if (event.kind == InputKind::keyDown) order += event.text;
    }
    EXPECT_EQ(order, "abc");
}

TEST_F(SimulatorStreamEngineInputTest, AWindowWithoutAKnownOwnerGetsNothing) {
    shareWindow(std::nullopt);
    process(touch("tap"));
    EXPECT_TRUE(poster_->events().empty());
    EXPECT_TRUE(waitForLog("input dropped \xE2\x80\x94 the shared window's process is unknown"));
}

TEST_F(SimulatorStreamEngineInputTest, SimulatorPointerEventsGoToTheSimulatorWindowOnly) {
    showSimulator();
    process(touch("down", 0.5, 0.5));
    const auto calls = poster_->calls();
    ASSERT_EQ(calls.size(), 1u) << "a simulator's pointer is never warped";
    EXPECT_EQ(calls[0].event->kind, InputKind::leftMouseDown);
    EXPECT_EQ(calls[0].delivery, (SynthesizedInputDelivery{Route::simulator, 0x600, 777}));
    EXPECT_DOUBLE_EQ(calls[0].event->x, 130);
    EXPECT_DOUBLE_EQ(calls[0].event->y, 20 + 480 * 0.478);
    // The soft raise went through the raise script, which fails here.
    EXPECT_EQ(scripts_->sources(), (std::vector<std::string>{SimulatorMenuScripts::raise("iPhone 15")}));
    EXPECT_TRUE(waitForLog("raise window sync: AppleScript unavailable"));
}

TEST_F(SimulatorStreamEngineInputTest, WithoutTheSimulatorAppNothingIsPosted) {
    showSimulator(false);
    process(typed("x"));
    EXPECT_TRUE(poster_->events().empty());
    EXPECT_TRUE(waitForLog("keyboard dropped \xE2\x80\x94 HID/udid unavailable"));
    EXPECT_TRUE(waitForLog("input dropped \xE2\x80\x94 Simulator process unknown (refuse global HID to protect local user)"));
}

TEST_F(SimulatorStreamEngineInputTest, AHardwareButtonWithoutAWindowIsAborted) {
    process(touch("shake"));
    EXPECT_TRUE(waitForLog("hardware shake \xE2\x86\x92 ? udid=? hid=false"));
    EXPECT_TRUE(waitForLog("hardware aborted \xE2\x80\x94 HID missed and could not raise window"));
    EXPECT_TRUE(scripts_->sources().empty());
}

TEST_F(SimulatorStreamEngineInputTest, AHardwareButtonFallsBackToItsMenuScriptLater) {
    showSimulator();
    process(touch("home"));
    EXPECT_TRUE(scripts_->sources().empty());
    ASSERT_TRUE(clock_.waitForSleepers(1));
    clock_.advance(120ms);
    EXPECT_TRUE(waitForLog("device menu Home: AppleScript unavailable"));
    EXPECT_EQ(scripts_->sources(), (std::vector<std::string>{SimulatorMenuScripts::deviceMenu("Home")}));
}

TEST_F(SimulatorStreamEngineInputTest, UnknownOrientationWordsAreLoggedAsReceived) {
    showSimulator();
    AmbervaleTouchEvent odd = touch("setOrientation");
    odd.text = "Sideways";
    process(odd);
    process(touch("setOrientation"));
    ASSERT_TRUE(clock_.waitForSleepers(2));
    clock_.advance(120ms);
    EXPECT_TRUE(waitForLog("setOrientation ignored unknown=Sideways"));
    EXPECT_TRUE(waitForLog("setOrientation ignored unknown=nil"));
    EXPECT_TRUE(scripts_->sources().empty());
}

}  // namespace
}  // namespace velto
