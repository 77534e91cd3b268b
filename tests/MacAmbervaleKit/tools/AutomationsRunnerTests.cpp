#include "MacAmbervaleKit/tools/AutomationsRunner.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/device/MacAppsService.hpp"
#include "MacAmbervaleKit/device/SimulatorAppOpener.hpp"
#include "MacAmbervaleKit/media/AutomationEngine.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamEngineAdapter.hpp"
#include "support/FakeDesktopSession.hpp"
#include "protocol/wire/Error.hpp"
#include "support/ClockDriver.hpp"
#include "support/DesktopRecords.hpp"
#include "support/FakeStreamEnvironment.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using Step = AmbervaleAutomationStep;

// What an engine was asked to do, and when on the runner's clock.
struct Call {
    std::string what;  // "target <kind> <window> <display> <label>" or "<type> <x>,<y> <text or key>"
    Clock::Duration at;

    bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Call& call) {
    return out << call.what << " @" << std::chrono::duration_cast<std::chrono::milliseconds>(call.at).count() << "ms";
}

std::string number(const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : "-"; }

std::string coordinate(double v) {
    std::string text = std::to_string(v);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
    return text;
}

// Records every call with the clock's time; refuses targets when told to.
class RecordingEngine final : public AutomationEngine {
public:
    explicit RecordingEngine(const Clock& clock) : clock_(clock), start_(clock.now()) {}

    boost::asio::awaitable<void> setTarget(AmbervaleStreamTarget target) override {
        if (refusal) throw *refusal;
        record("target " + target.kind + " " + number(target.windowID) + " " + number(target.displayID) + " " +
               target.label.value_or("-") + " " + target.bundleID.value_or("-"));
        co_return;
    }
    void handleTouchEvent(const AmbervaleTouchEvent& event) override {
        std::string what = event.type + " " + coordinate(event.x) + "," + coordinate(event.y);
        if (event.text) what += " text=" + *event.text;
        if (event.key) what += " key=" + *event.key;
        // Nothing but the one field the step names is set.
        if (event.endX || event.endY || event.modifiers || event.button || event.scrollDX || event.scrollDY ||
            event.udid || event.seq) {
            what += " with extra fields";
        }
        record(what);
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::optional<Error> refusal;

private:
    void record(std::string what) {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::move(what), clock_.now() - start_});
    }

    const Clock& clock_;
    Clock::TimePoint start_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

AmbervaleAutomation automationOf(std::vector<Step> steps) {
    AmbervaleAutomation made;
    made.id = "A-1";
    made.name = "demo";
    made.steps = std::move(steps);
    return made;
}

Step step(std::string kind) {
    Step made;
    made.kind = std::move(kind);
    made.id = "S";
    return made;
}

struct Outcome {
    std::optional<std::string> error;  // "<domain> <code>: <message>"
    std::vector<Clock::Duration> pauses;
};

class AutomationsRunnerTests : public ::testing::Test {
protected:
    void SetUp() override {
        desktop->apps = {test::app("xlogo.desktop", "Logo", "xlogo"), test::app("clock.desktop", "Clock", "xclock")};
        desktop->windowList = {test::window(0x400001, "logo", "xlogo", "XLogo")};
        desktop->monitorList = {{7, "left", 0, 0, 640, 800, false}, {9, "right", 640, 0, 640, 800, true}};
        actor.start();
    }
    void TearDown() override { actor.stop(); }

    // Plays the automation on the actor, moving the clock on by each pause
    // the run makes, and answers how it ended.
    Outcome play(std::vector<Step> steps, std::shared_ptr<AutomationEngine> target = nullptr) {
        AutomationsRunner::Context context{apps, target ? target : engine, clock};
        auto driven = test::driveClock(clock, [&]() -> std::optional<std::string> {
            try {
                actor.run([&]() { return AutomationsRunner::run(automationOf(steps), context); });
                return std::nullopt;
            } catch (const Error& error) {
                return error.domain() + " " + std::to_string(error.code()) + ": " + error.message();
            }
        });
        return {driven.result, driven.sleeps};
    }

    ManualClock clock;
    // The launch's own iconifying runs on a clock of its own that never moves.
    ManualClock openerClock;
    std::shared_ptr<FakeDesktopSession> desktop = std::make_shared<FakeDesktopSession>();
    std::shared_ptr<const MacAppsService> apps = std::make_shared<const MacAppsService>(
        desktop, std::make_shared<const SimulatorAppOpener>(desktop, openerClock));
    // The host's own engine, on fakes: its refusals are what a step reports.
    std::shared_ptr<AutomationEngine> captureEngine() {
        return std::make_shared<SimulatorStreamEngineAdapter>(SimulatorStreamEngine::create(fakes.on(actor.executor())));
    }

    std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>(clock);
    test::FakeStreamEnvironment fakes;
    MainActor actor;
};

TEST_F(AutomationsRunnerTests, FailuresNameTheStepAndKeepWhatEarlierStepsDid) {
    auto typeHello = step("typeText");
    typeHello.text = "hello";
    auto focusClock = step("focusApp");
    focusClock.bundleID = "clock.desktop";
    auto windowWithoutID = step("setStreamTarget");
    auto wrongCase = step("Click");
    auto launchNothing = step("launchApp");
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::string error;
        std::vector<std::string> done;  // the calls the engine saw before the failure
    };
    const std::vector<Case> cases{
        {"no steps", {}, "Automations 1: Automation has no steps", {}},
        {"a kind in the wrong case", {typeHello, wrongCase, typeHello},
         "Automations 2: Step 2 (Click): Unknown step kind Click", {"typeText 0.5,0.5 text=hello"}},
        {"an app that is not running", {focusClock}, "Automations 2: Step 1 (focusApp): App not running", {}},
        {"a launch that names no app", {typeHello, typeHello, launchNothing},
         "Automations 2: Step 3 (launchApp): Need bundleID, name, or path to launch",
         {"typeText 0.5,0.5 text=hello", "typeText 0.5,0.5 text=hello"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine = std::make_shared<RecordingEngine>(clock);
        const auto outcome = play(c.steps);
        EXPECT_EQ(outcome.error, c.error);
        std::vector<std::string> seen;
        for (const auto& call : engine->calls()) seen.push_back(call.what);
        EXPECT_EQ(seen, c.done);
    }

    // The engine's refusal is the step's failure, with its own text.
    const auto refused = play({windowWithoutID}, captureEngine());
    EXPECT_EQ(refused.error, "Automations 2: Step 1 (setStreamTarget): windowID required for window stream");
    auto unknownKind = step("setStreamTarget");
    unknownKind.streamKind = "hologram";
    EXPECT_EQ(play({unknownKind}, captureEngine()).error,
              "Automations 2: Step 1 (setStreamTarget): Unknown stream kind hologram");
}

TEST_F(AutomationsRunnerTests, ClicksAreClampedAndHeldFortyMilliseconds) {
    struct Case {
        std::optional<double> x, y;
        std::string at;
    };
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, "0.5,0.5"},
        {1.7, -0.2, "1,0"},
        {0.0, 1.0, "0,1"},
        {0.25, 0.75, "0.25,0.75"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        engine = std::make_shared<RecordingEngine>(clock);
        auto click = step("click");
        click.x = c.x;
        click.y = c.y;
        const auto outcome = play({click});
        EXPECT_EQ(outcome.error, std::nullopt);
        EXPECT_EQ(outcome.pauses, std::vector<Clock::Duration>{40ms});
        EXPECT_EQ(engine->calls(), (std::vector<Call>{{"down " + c.at, 0ms}, {"up " + c.at, 40ms}}));
    }
}

TEST_F(AutomationsRunnerTests, LaunchLooksForTheWindowAfterFourHundredMilliseconds) {
    auto launch = step("launchApp");
    launch.name = "xlogo";
    launch.bundleID = "xlogo.desktop";
    const auto outcome = play({launch});
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(outcome.pauses, std::vector<Clock::Duration>{400ms});
    ASSERT_EQ(desktop->launched.size(), 1u);
    EXPECT_EQ(desktop->launched[0].id, "xlogo.desktop");
    EXPECT_EQ(engine->calls(), (std::vector<Call>{{"target window 4194305 - logo xlogo.desktop", 400ms}}));

    // No window by then: the step succeeds and the target stays.
    engine = std::make_shared<RecordingEngine>(clock);
    desktop->windowList.clear();
    EXPECT_EQ(play({launch}).error, std::nullopt);
    EXPECT_TRUE(engine->calls().empty());
}

TEST_F(AutomationsRunnerTests, WaitsSleepTheirMillisecondsOnTheClock) {
    struct Case {
        std::optional<std::int64_t> milliseconds;
        std::vector<Clock::Duration> pauses;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, {}}, {0, {}}, {-5, {}}, {250, {250ms}}, {1, {1ms}}}) {
        SCOPED_TRACE(c.milliseconds.value_or(-1));
        auto wait = step("wait");
        wait.milliseconds = c.milliseconds;
        const auto outcome = play({wait});
        EXPECT_EQ(outcome.error, std::nullopt);
        EXPECT_EQ(outcome.pauses, c.pauses);
    }
}

// 18,446,744,073,709 ms is the last wait whose nanoseconds fit in 64 bits.
TEST_F(AutomationsRunnerTests, AWaitBeyondSixtyFourBitsOfNanosecondsFailsAndAStopEndsALongOne) {
    auto tooLong = step("wait");
    tooLong.milliseconds = 18'446'744'073'710;
    const auto refused = play({tooLong});
    EXPECT_EQ(refused.error, "Automations 2: Step 1 (wait): Wait of 18446744073710 ms is out of range");
    EXPECT_TRUE(refused.pauses.empty());

    auto longest = step("wait");
    longest.milliseconds = 18'446'744'073'709;
    std::stop_source stop;
    AutomationsRunner::Context context{apps, engine, clock, stop.get_token()};
    auto run = actor.submit([&] { return AutomationsRunner::run(automationOf({longest}), context); });
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_EQ(*clock.nextWakeTime() - clock.now(), AutomationsRunner::kLongestWaitPart);
    stop.request_stop();
    try {
        run.get();
        ADD_FAILURE() << "a stopped wait fails its step";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), "Step 1 (wait): Automation cancelled");
    }
}

TEST_F(AutomationsRunnerTests, TextAndKeysGoToTheCentreAndEmptyOnesSendNothing) {
    auto text = step("typeText");
    text.text = "hi there";
    auto key = step("key");
    key.key = "Enter";
    auto emptyText = step("typeText");
    emptyText.text = "";
    const auto outcome = play({emptyText, step("key"), text, key});
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(engine->calls(),
              (std::vector<Call>{{"typeText 0.5,0.5 text=hi there", 0ms}, {"key 0.5,0.5 key=Enter", 0ms}}));
}

TEST_F(AutomationsRunnerTests, StreamTargetsFindTheAppsWindowOrTheMainDisplay) {
    auto byApp = step("setStreamTarget");
    byApp.bundleID = "xlogo.desktop";
    auto byAppLabelled = byApp;
    byAppLabelled.label = "Mine";
    auto missingApp = step("setStreamTarget");
    missingApp.bundleID = "none.desktop";
    auto mainDisplay = step("setStreamTarget");
    mainDisplay.streamKind = "display";
    auto display7 = mainDisplay;
    display7.displayID = 7;
    auto negativeDisplay = mainDisplay;
    negativeDisplay.displayID = -3;
    auto window12 = step("setStreamTarget");
    window12.streamKind = "window";
    window12.windowID = 12;
    struct Case {
        std::string name;
        Step step;
        std::string target;
    };
    const std::vector<Case> cases{
        {"the app's window, titled", byApp, "target window 4194305 - logo xlogo.desktop"},
        {"the app's window, labelled", byAppLabelled, "target window 4194305 - Mine xlogo.desktop"},
        {"no window: the raw target", missingApp, "target window - - - none.desktop"},
        {"the main display", mainDisplay, "target display - 9 Built-in / Main -"},
        {"display 7 passes through", display7, "target display - 7 - -"},
        {"display -3 passes no id", negativeDisplay, "target display - - - -"},
        {"a window id", window12, "target window 12 - - -"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine = std::make_shared<RecordingEngine>(clock);
        EXPECT_EQ(play({c.step}).error, std::nullopt);
        EXPECT_EQ(engine->calls(), (std::vector<Call>{{c.target, 0ms}}));
    }
}

}  // namespace
}  // namespace velto
