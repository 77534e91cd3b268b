#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamEngine.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamOutput.hpp"
#include "support/FakeDesktopSession.hpp"
#include "support/FakeProcessRunner.hpp"
#include "support/FakeScreenCaptureStream.hpp"
#include "platform/X11CaptureError.hpp"
#include "support/LogCapture.hpp"
#include "support/StreamEnginePeer.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

// The fakes the engine made, so a test can play into the running one and
// wait until a start has reached it.
class Streams {
public:
    bool holdStarts = false;

    std::unique_ptr<IScreenCaptureStream> make();

    void noteStart() {
        std::lock_guard guard(mutex_);
        ++starts_;
        changed_.notify_all();
    }
    bool waitForStarts(int count) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, 30s, [&] { return starts_ >= count; });
    }
    int starts() {
        std::lock_guard guard(mutex_);
        return starts_;
    }
    std::shared_ptr<FakeScreenCaptureStream> latest() {
        std::lock_guard guard(mutex_);
        return made_.empty() ? nullptr : made_.back();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<FakeScreenCaptureStream>> made_;
    int starts_ = 0;

    friend class ForwardingStream;
};

class ForwardingStream final : public IScreenCaptureStream {
public:
    ForwardingStream(std::shared_ptr<FakeScreenCaptureStream> fake, Streams& streams) : fake_(std::move(fake)), streams_(streams) {}
    void start(ScreenCaptureConfiguration configuration, ScreenCaptureHandlers handlers, Completion completion) override {
        fake_->start(configuration, std::move(handlers), std::move(completion));
        streams_.noteStart();
    }
    void stop() override { fake_->stop(); }
    void deliverNextFrame() override { fake_->deliverNextFrame(); }
    void targetBounds(BoundsCompletion completion) override { fake_->targetBounds(std::move(completion)); }

private:
    std::shared_ptr<FakeScreenCaptureStream> fake_;
    Streams& streams_;
};

std::unique_ptr<IScreenCaptureStream> Streams::make() {
    auto fake = std::make_shared<FakeScreenCaptureStream>();
    fake->holdStart = holdStarts;
    {
        std::lock_guard guard(mutex_);
        made_.push_back(fake);
    }
    return std::make_unique<ForwardingStream>(fake, *this);
}

DesktopWindow desktopWindow(std::uint64_t id, std::string title, std::string wmClass, pid_t pid) {
    DesktopWindow window;
    window.id = id;
    window.title = std::move(title);
    window.wmClass = std::move(wmClass);
    window.pid = pid;
    window.viewable = true;
    window.x = 10;
    window.y = 20;
    window.width = 400;
    window.height = 300;
    return window;
}

ProcessResult printed(std::string text) {
    ProcessResult result;
    result.standardOutput = std::move(text);
    return result;
}

class SimulatorStreamEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        actor_.start();
        desktop_->monitorList = {DesktopMonitor{7, "screen", 0, 0, 1280, 720, false}};
        runner_.setFallback([](const ProcessRequest&) { return ProcessResult{}; });
        engine_ = makeEngine();
    }
    void TearDown() override {
        actor_.call([&] {
            engine_->stop();
            engine_.reset();
        });
        actor_.stop();
    }

    std::shared_ptr<SimulatorStreamEngine> makeEngine() {
        SimulatorStreamEngine::Environment environment;
        environment.mainActor = actor_.executor();
        environment.clock = &clock_;
        environment.desktop = desktop_;
        environment.makeCaptureStream = [this] { return streams_.make(); };
        environment.runner = &runner_;
        return actor_.call([&] { return SimulatorStreamEngine::create(environment); });
    }

    void setTarget(const AmbervaleStreamTarget& target) {
        actor_.run([&]() -> boost::asio::awaitable<void> { co_await engine_->setTarget(target); });
    }

    template <class F>
    auto onActor(F f) {
        return actor_.call(std::move(f));
    }

    // Log lines are written on the logger's thread: wait until one shows.
    bool waitForLog(const std::string& fragment) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log_.contains(fragment)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Work the engine finishes on other threads (a start, an encode): wait
    // until the main actor sees its end.
    template <class Predicate>
    bool waitUntil(Predicate predicate) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (onActor(predicate)) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    bool waitUntilStreaming() {
        return waitUntil([&] { return test::StreamEnginePeer::capture(*engine_).scStream && !test::StreamEnginePeer::capture(*engine_).isStartingStream; });
    }
    bool waitUntilEncoderIdle() {
        return waitUntil([&] { return !test::StreamEnginePeer::encoder(*engine_).encodeBusy && !test::StreamEnginePeer::encoder(*engine_).pendingSampleBuffer; });
    }

    std::size_t count(const std::string& fragment) {
        const std::string text = log_.text();
        std::size_t found = 0;
        for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++found;
        return found;
    }

    test::LogCapture log_;
    MainActor actor_;
    ManualClock clock_;
    std::shared_ptr<FakeDesktopSession> desktop_ = std::make_shared<FakeDesktopSession>();
    FakeProcessRunner runner_;
    Streams streams_;
    std::shared_ptr<SimulatorStreamEngine> engine_;
};

TEST_F(SimulatorStreamEngineTest, WindowAndDisplayTargetsAreCheckedBeforeAnythingChanges) {
    struct Case {
        AmbervaleStreamTarget target;
        std::int64_t code;
        std::string message;
    };
    AmbervaleStreamTarget noWindow = AmbervaleStreamTarget::window(0);
    AmbervaleStreamTarget hugeWindow = AmbervaleStreamTarget::window(4294967296);
    AmbervaleStreamTarget hugeDisplay = AmbervaleStreamTarget::display(4294967296);
    AmbervaleStreamTarget unknown = AmbervaleStreamTarget::display(1);
    unknown.kind = "Hologram";
    const std::vector<Case> cases = {
        {noWindow, 1, "windowID required for window stream"},
        {hugeWindow, 1, "windowID required for window stream"},
        {hugeDisplay, 3, "displayID out of range"},
        {unknown, 2, "Unknown stream kind Hologram"},
    };
    for (const Case& c : cases) {
        try {
            setTarget(c.target);
            ADD_FAILURE() << c.message;
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), "Media");
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(error.message(), c.message);
        }
        EXPECT_EQ(onActor([&] { return test::StreamEnginePeer::target(*engine_).streamTarget; }), AmbervaleStreamTarget::simulator(std::nullopt));
        EXPECT_FALSE(onActor([&] { return test::StreamEnginePeer::target(*engine_).macShareTargetPinned; }));
    }
    EXPECT_EQ(streams_.starts(), 0);
}

TEST_F(SimulatorStreamEngineTest, AWindowTargetIsPinnedAndCaptured) {
    desktop_->windowList = {desktopWindow(42, "Pattern", "Pattern", 100)};
    AmbervaleStreamTarget target = AmbervaleStreamTarget::window(42);
    target.kind = "Window";
    setTarget(target);
    ASSERT_TRUE(streams_.waitForStarts(1));
    EXPECT_EQ(onActor([&] { return test::StreamEnginePeer::target(*engine_).streamTarget.kind; }), "window");
    EXPECT_EQ(onActor([&] { return test::StreamEnginePeer::capture(*engine_).cachedWindowID; }), 42u);
    EXPECT_EQ(onActor([&] { return test::StreamEnginePeer::capture(*engine_).activeStreamWindowID; }), 42u);
    EXPECT_EQ(onActor([&] { return test::StreamEnginePeer::capture(*engine_).cachedBounds; }), (ScreenCaptureRect{10, 20, 400, 300}));
    EXPECT_TRUE(onActor([&] { return test::StreamEnginePeer::target(*engine_).macShareTargetPinned; }));
    EXPECT_EQ(streams_.latest()->configuration()->targetID, 42u);
    EXPECT_EQ(streams_.latest()->configuration()->kind, ScreenCaptureTargetKind::window);
    EXPECT_TRUE(waitForLog("mac.stream.setTarget kind=window window=42 display=-"));
    EXPECT_EQ(onActor([&] { return engine_->currentTarget().label; }), "Window 42");
}

TEST_F(SimulatorStreamEngineTest, ADisplayTargetWithoutIdTakesTheMainDisplay) {
    desktop_->monitorList.push_back(DesktopMonitor{9, "second", 1280, 0, 800, 600, true});
    setTarget(AmbervaleStreamTarget::display(0, ""));
    ASSERT_TRUE(streams_.waitForStarts(1));
    const auto target = onActor([&] { return test::StreamEnginePeer::target(*engine_).streamTarget; });
    EXPECT_EQ(target.displayID, 9);
    EXPECT_EQ(target.label, "");
    EXPECT_EQ(onActor([&] { return engine_->currentTarget().label; }), "Display 9");
    EXPECT_EQ(onActor([&] { return test::StreamEnginePeer::capture(*engine_).cachedBounds; }), (ScreenCaptureRect{1280, 0, 800, 600}));
    EXPECT_EQ(streams_.latest()->configuration()->targetID, 9u);
    EXPECT_TRUE(streams_.latest()->configuration()->showsCursor);
    EXPECT_TRUE(waitForLog("capture started (setTarget) display=9 second "));
}

TEST_F(SimulatorStreamEngineTest, AStartWithoutForceKeepsTheRunningDisplayStream) {
    setTarget(AmbervaleStreamTarget::display(7));
    ASSERT_TRUE(streams_.waitForStarts(1));
    actor_.run([&]() -> boost::asio::awaitable<void> { co_await engine_->ensureStreaming("watchdog", false); });
    EXPECT_EQ(streams_.starts(), 1);
    EXPECT_EQ(streams_.latest()->stopCount(), 0);
    actor_.run([&]() -> boost::asio::awaitable<void> { co_await engine_->ensureStreaming("orientation", true); });
    EXPECT_EQ(streams_.starts(), 2);
}

TEST_F(SimulatorStreamEngineTest, ATierWithAnotherFrameRateRestartsTheRunningStreamAtThatRate) {
    setTarget(AmbervaleStreamTarget::display(7));
    ASSERT_TRUE(streams_.waitForStarts(1));
    const int firstRate = streams_.latest()->configuration()->framesPerSecond;
    EXPECT_EQ(firstRate, StreamPerfTiers::frameRate(StreamPerfTier::performance));
    onActor([&] { engine_->applyStreamPrefs(std::string("quality"), nullptr); });
    ASSERT_TRUE(streams_.waitForStarts(2));
    EXPECT_EQ(streams_.latest()->configuration()->framesPerSecond, StreamPerfTiers::frameRate(StreamPerfTier::quality));
    // The log names the display by its RandR name, as the owner's desktop does.
    EXPECT_TRUE(waitForLog("capture started (tier-quality) display=7 screen "));
    // At the rate in force a start without force keeps the stream.
    actor_.run([&]() -> boost::asio::awaitable<void> { co_await engine_->ensureStreaming("watchdog", false); });
    EXPECT_EQ(streams_.starts(), 2);
}

TEST_F(SimulatorStreamEngineTest, RequestsDuringAStartEndInOneForcedReplay) {
    streams_.holdStarts = true;
    auto switched = actor_.submit([&]() -> boost::asio::awaitable<void> {
        co_await engine_->setTarget(AmbervaleStreamTarget::display(7));
    });
    ASSERT_TRUE(streams_.waitForStarts(1));
    actor_.run([&]() -> boost::asio::awaitable<void> {
        co_await engine_->ensureStreaming("watchdog", false);
        co_await engine_->ensureStreaming("focus", true);
        co_await engine_->ensureStreaming("watchdog", false);
    });
    EXPECT_EQ(onActor([&] { return test::StreamEnginePeer::capture(*engine_).pendingStreamRestart; }),
              (SimulatorStreamEngine::StreamRestart{"watchdog", true}));
    streams_.holdStarts = false;
    onActor([&] { return streams_.latest()->finishStart(); });
    switched.get();
    EXPECT_EQ(streams_.starts(), 2);
    EXPECT_FALSE(onActor([&] { return test::StreamEnginePeer::capture(*engine_).isStartingStream || test::StreamEnginePeer::capture(*engine_).pendingStreamRestart.has_value(); }));
    EXPECT_TRUE(waitForLog("stream start coalesced (watchdog force=true) while in-flight"));
    EXPECT_EQ(count("stream start replay ("), 1u);
    EXPECT_TRUE(waitForLog("stream start replay (watchdog force=true) kind=display"));
}

TEST_F(SimulatorStreamEngineTest, AClosedWindowIsFollowedToItsAppsNewWindow) {
    DesktopEntry app;
    app.id = "org.example.pattern";
    app.name = "Pattern";
    app.exec = "pattern";
    app.startupWMClass = "Pattern";
    desktop_->apps = {app};
    desktop_->windowList = {desktopWindow(42, "Main", "Pattern", 100)};
    AmbervaleStreamTarget target = AmbervaleStreamTarget::window(42, "org.example.pattern", "Main");
    setTarget(target);
    ASSERT_TRUE(streams_.waitForStarts(1));
    onActor([&] { engine_->start(); });
    ASSERT_TRUE(streams_.waitForStarts(2));
    ASSERT_TRUE(waitUntilStreaming());
    desktop_->windowList = {desktopWindow(77, "Main", "Pattern", 101)};
    onActor([&] { return streams_.latest()->playStop(X11CaptureError::windowGone(42)); });
    ASSERT_TRUE(clock_.waitForSleepers(2));
    clock_.advance(2500ms);
    ASSERT_TRUE(streams_.waitForStarts(3));
    EXPECT_EQ(streams_.latest()->configuration()->targetID, 77u);
    const auto now = onActor([&] { return test::StreamEnginePeer::target(*engine_).streamTarget; });
    EXPECT_EQ(now.windowID, 77);
    EXPECT_EQ(now.label, "Main");
    EXPECT_EQ(now.bundleID, "org.example.pattern");
    EXPECT_TRUE(waitForLog("window rebound to 77 (Main) for org.example.pattern"));
}

TEST_F(SimulatorStreamEngineTest, FocusingTheSameDeviceTwiceStartsNothingTheSecondTime) {
    runner_.respond({"xcrun", "simctl", "getenv", "U1", "SIMULATOR_MAINSCREEN_WIDTH"}, printed("1179\n"));
    runner_.respond({"xcrun", "simctl", "getenv", "U1", "SIMULATOR_MAINSCREEN_HEIGHT"}, printed("2556\n"));
    onActor([&] { engine_->focusDevice("  iPhone 15 Pro \n", "U1"); });
    ASSERT_TRUE(waitForLog("stream target device=iPhone 15 Pro udid=U1 (no window raise)"));
    EXPECT_EQ(onActor([&] { return test::StreamEnginePeer::target(*engine_).preferredDeviceName; }), "iPhone 15 Pro");
    EXPECT_EQ(onActor([&] { return test::StreamEnginePeer::target(*engine_).guestScreenWidthPx; }), 1179);
    EXPECT_EQ(onActor([&] { return test::StreamEnginePeer::target(*engine_).guestScreenHeightPx; }), 2556);
    onActor([&] { engine_->focusDevice("iPhone 15 Pro", "U1"); });
    ASSERT_TRUE(waitForLog("stream target unchanged udid=U1 screen=1179x2556"));
    EXPECT_EQ(count("stream target device="), 1u);
}

TEST_F(SimulatorStreamEngineTest, FocusWhileAWindowIsSharedOnlyRemembersTheDevice) {
    desktop_->windowList = {desktopWindow(42, "Pattern", "Pattern", 100)};
    setTarget(AmbervaleStreamTarget::window(42));
    ASSERT_TRUE(streams_.waitForStarts(1));
    onActor([&] { engine_->focusDevice(" iPad ", "U2"); });
    EXPECT_EQ(onActor([&] { return test::StreamEnginePeer::target(*engine_).streamTarget.windowID; }), 42);
    EXPECT_EQ(onActor([&] { return test::StreamEnginePeer::target(*engine_).preferredDeviceName; }), "iPad");
    EXPECT_EQ(onActor([&] { return test::StreamEnginePeer::target(*engine_).preferredDeviceUDID; }), "U2");
    EXPECT_TRUE(waitForLog("focusDevice ignored for stream (a shared window or display holds window) device=iPad"));
    EXPECT_EQ(streams_.starts(), 1);
}

TEST(SimulatorStreamEngineGuestSize, OnlySignedDecimalsParse) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::int64_t>>> cases = {
        {"1179", 1179}, {"+2556", 2556}, {"-3", -3}, {"0", 0}, {"", std::nullopt}, {std::nullopt, std::nullopt},
        {"12a", std::nullopt}, {"+", std::nullopt}, {" 5", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(SimulatorStreamEngine::parseGuestDimension(text), value) << text.value_or("(none)");
    }
}

TEST_F(SimulatorStreamEngineTest, AnUnreadableGuestSizeLeavesThePreviousOne) {
    for (const std::string answer : {"0\n", "\n", "wide\n"}) {
        runner_.respond({"xcrun", "simctl", "getenv", "U1", "SIMULATOR_MAINSCREEN_WIDTH"}, printed(answer));
        runner_.respond({"xcrun", "simctl", "getenv", "U1", "SIMULATOR_MAINSCREEN_HEIGHT"}, printed("2556"));
        onActor([&] {
            test::StreamEnginePeer::target(*engine_).guestScreenWidthPx = 390;
            test::StreamEnginePeer::target(*engine_).guestScreenHeightPx = 844;
        });
        actor_.run([&]() -> boost::asio::awaitable<void> { co_await engine_->refreshGuestScreenSize("U1"); });
        EXPECT_EQ(onActor([&] { return test::StreamEnginePeer::target(*engine_).guestScreenWidthPx; }), 390) << answer;
        EXPECT_EQ(onActor([&] { return test::StreamEnginePeer::target(*engine_).guestScreenHeightPx; }), 844) << answer;
    }
    const auto requests = runner_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests.back().timeout.has_value());
}

TEST_F(SimulatorStreamEngineTest, ADeniedCaptureIsReportedOnceAndStopsTheWatchdog) {
    std::vector<std::pair<bool, std::string>> reports;
    setTarget(AmbervaleStreamTarget::display(7));
    onActor([&] {
        engine_->setOnPermissionChange(
            [&](bool granted, const std::string& message) { reports.emplace_back(granted, message); });
        engine_->start();
    });
    ASSERT_TRUE(streams_.waitForStarts(2));
    ASSERT_TRUE(waitUntilStreaming());
    onActor([&] {
        engine_->handleCaptureFailure(X11CaptureError::refused(":7", "No protocol specified"));
        engine_->handleCaptureFailure(X11CaptureError::refused(":7", "No protocol specified"));
    });
    EXPECT_EQ(count("capture refused by the X display"), 2u);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].first);
    EXPECT_NE(reports[0].second.find("The X display refuses capture."), std::string::npos);
    // Which display refused, and what decides it on this side.
    for (const char* named : {"the X display :7 refused the connection (No protocol specified)", "DISPLAY",
                              "XAUTHORITY", "xhost"}) {
        EXPECT_NE(reports[0].second.find(named), std::string::npos) << named << " in " << reports[0].second;
    }
    EXPECT_EQ(reports[0].second.find("System Settings"), std::string::npos);
    EXPECT_EQ(streams_.latest()->stopCount(), 1);
    ASSERT_TRUE(clock_.waitForSleepers(2));
    clock_.advance(10s);
    onActor([] {});
    EXPECT_EQ(streams_.starts(), 2);
    onActor([&] { engine_->start(); });
    ASSERT_TRUE(streams_.waitForStarts(3));
}

// The watchdog retries a capture that cannot start every 2.5 s for as long
// as the host runs: the same reason is written once a minute with its count,
// a new reason at once.
TEST_F(SimulatorStreamEngineTest, OtherFailuresAreLoggedWhenTheirReasonIsNewOrOnceAMinute) {
    const auto fail = [&](const Error& error) { onActor([&] { engine_->handleCaptureFailure(error); }); };
    const auto noDisplay = Error("X11", X11CaptureError::noDisplay, "No X display is set (DISPLAY is empty).");
    for (int i = 0; i < 10; ++i) fail(noDisplay);
    EXPECT_EQ(count("capture failed: "), 1u);
    for (int tick = 1; tick < 24; ++tick) {
        clock_.advance(2500ms);
        fail(noDisplay);
    }
    clock_.advance(2499ms);
    fail(noDisplay);
    EXPECT_EQ(count("capture failed: "), 1u) << "59.999 s after the first line";
    clock_.advance(1ms);
    fail(noDisplay);
    EXPECT_EQ(count("capture failed: No X display is set (DISPLAY is empty). (33 more since the last line)\n"), 1u);
    fail(X11CaptureError::lost(":9"));
    EXPECT_EQ(count("capture failed: the connection to X display :9 was lost\n"), 1u) << "a new reason at once";
    fail(noDisplay);
    EXPECT_EQ(count("capture failed: No X display is set (DISPLAY is empty).\n"), 2u) << "and the old one again";
    EXPECT_EQ(count("capture failed: "), 4u);
    EXPECT_FALSE(onActor([&] { return test::StreamEnginePeer::capture(*engine_).capturePermissionBlocked; }));
}

TEST_F(SimulatorStreamEngineTest, OnlyTheNewestSampleWaitsInEachSlot) {
    SimulatorStreamOutput::Receiver receiver;
    receiver.sample = [engine = engine_](ScreenCaptureSample sample) { engine->handleCapturedSample(std::move(sample)); };
    receiver.stopped = [engine = engine_](const Error& error) { engine->handleCaptureFailure(error); };
    auto output = std::make_shared<SimulatorStreamOutput>(std::move(receiver), actor_.executor());
    // The encoder is busy, so every sample the drain hands over waits in the
    // engine's slot: only the newest stays.
    onActor([&] { test::StreamEnginePeer::encoder(*engine_).encodeBusy = true; });
    std::promise<void> blocked;
    std::promise<void> release;
    actor_.post([&] {
        blocked.set_value();
        release.get_future().wait();
    });
    blocked.get_future().wait();
    for (int width : {10, 20, 30}) output->didOutputSample(FakeScreenCaptureStream::solidSample(width, 4, 1, 2, 3));
    release.set_value();
    EXPECT_EQ(onActor([&] { return test::StreamEnginePeer::encoder(*engine_).pendingSampleBuffer->width; }), 30);
    output->didOutputSample(FakeScreenCaptureStream::solidSample(40, 4, 1, 2, 3));
    EXPECT_EQ(onActor([&] { return test::StreamEnginePeer::encoder(*engine_).pendingSampleBuffer->width; }), 40);
    onActor([&] { test::StreamEnginePeer::encoder(*engine_).encodeBusy = false; test::StreamEnginePeer::encoder(*engine_).pendingSampleBuffer.reset(); });
}

// A still screen sends one picture and then one idle status. Should the
// status displace the picture in either slot, that picture is never encoded
// and nothing on screen ever changes to send another.
TEST(SimulatorStreamOutputSlot, AnIdleStatusNeverDisplacesAWaitingPicture) {
    const auto idle = [] {
        ScreenCaptureSample sample;
        sample.status = ScreenCaptureFrameStatus::idle;
        return sample;
    };
    struct Case {
        const char* name;
        std::vector<ScreenCaptureSample> arriving;
        std::optional<int> waitingWidth;  // nothing: the idle status waits
    };
    const std::vector<Case> cases = {
        {"picture then idle", {FakeScreenCaptureStream::solidSample(30, 4, 1, 2, 3), idle()}, 30},
        {"idle then picture", {idle(), FakeScreenCaptureStream::solidSample(30, 4, 1, 2, 3)}, 30},
        {"newer picture wins",
         {FakeScreenCaptureStream::solidSample(30, 4, 1, 2, 3), idle(), FakeScreenCaptureStream::solidSample(40, 4, 1, 2, 3)},
         40},
        {"idle alone", {idle(), idle()}, std::nullopt},
    };
    for (const Case& test : cases) {
        std::optional<ScreenCaptureSample> slot;
        for (const ScreenCaptureSample& sample : test.arriving) SimulatorStreamOutput::keepNewest(slot, sample);
        ASSERT_TRUE(slot) << test.name;
        if (test.waitingWidth) {
            EXPECT_EQ(slot->status, ScreenCaptureFrameStatus::complete) << test.name;
            EXPECT_EQ(slot->width, *test.waitingWidth) << test.name;
        } else {
            EXPECT_EQ(slot->status, ScreenCaptureFrameStatus::idle) << test.name;
        }
    }
}

TEST_F(SimulatorStreamEngineTest, APictureFollowedByAnIdleStatusIsStillEncoded) {
    setTarget(AmbervaleStreamTarget::display(7));
    ASSERT_TRUE(streams_.waitForStarts(1));
    ASSERT_TRUE(waitUntilStreaming());
    // Both arrive while the main actor is held, as on a loaded machine
    // where the second tick comes before the first drain.
    std::promise<void> blocked;
    std::promise<void> release;
    actor_.post([&] {
        blocked.set_value();
        release.get_future().wait();
    });
    blocked.get_future().wait();
    ASSERT_TRUE(streams_.latest()->playFrame(64, 48, 200, 10, 10));
    ASSERT_TRUE(streams_.latest()->playIdle());
    release.set_value();
    EXPECT_TRUE(waitUntil([&] { return engine_->frameWidth() == 64; }));
}

TEST_F(SimulatorStreamEngineTest, AFrameIsEncodedAndReportsCaptureWorkingOnce) {
    std::vector<bool> reports;
    onActor([&] { engine_->setOnPermissionChange([&](bool granted, const std::string&) { reports.push_back(granted); }); });
    setTarget(AmbervaleStreamTarget::display(7));
    ASSERT_TRUE(streams_.waitForStarts(1));
    onActor([&] { return streams_.latest()->playFrame(64, 48, 200, 10, 10); });
    ASSERT_TRUE(waitUntil([&] { return engine_->frameWidth() != 0; }));
    EXPECT_EQ(onActor([&] { return engine_->frameWidth(); }), 64);
    EXPECT_EQ(onActor([&] { return engine_->frameHeight(); }), 48);
    EXPECT_TRUE(onActor([&] { return test::StreamEnginePeer::encoder(*engine_).lastJPEG.has_value() && !test::StreamEnginePeer::encoder(*engine_).lastH264.has_value(); }));
    EXPECT_EQ(reports, std::vector<bool>{true});
}

TEST_F(SimulatorStreamEngineTest, AStillScreenStillDeliversAWantedKeyframe) {
    setTarget(AmbervaleStreamTarget::display(7));
    ASSERT_TRUE(streams_.waitForStarts(1));
    // A sample played before the start has completed would be dropped.
    ASSERT_TRUE(waitUntilStreaming());
    ASSERT_TRUE(onActor([&] { return streams_.latest()->playIdle(); }));
    ASSERT_TRUE(waitUntilEncoderIdle());
    EXPECT_EQ(streams_.latest()->nextFrameRequests(), 0);
    onActor([&] { test::StreamEnginePeer::encoder(*engine_).h264Encoder.setForceKeyframeNext(true); });
    ASSERT_TRUE(onActor([&] { return streams_.latest()->playIdle(); }));
    // The sample reaches the engine through the output's own post, so wait
    // for the request itself; then no second one may follow.
    EXPECT_TRUE(waitUntil([&] { return streams_.latest()->nextFrameRequests() == 1; }));
    ASSERT_TRUE(waitUntilEncoderIdle());
    EXPECT_EQ(streams_.latest()->nextFrameRequests(), 1);
}

TEST_F(SimulatorStreamEngineTest, WaitingViewersGetOnlyAnAccessUnitWithAnIDRSlice) {
    setTarget(AmbervaleStreamTarget::display(7));
    ASSERT_TRUE(streams_.waitForStarts(1));
    const auto* viewer = reinterpret_cast<SimulatorStreamEngine::ViewerKey>(0x10);
    const Bytes predicted = {0, 0, 0, 1, 0x41, 0x9a};
    const Bytes idr = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88};
    onActor([&] {
        test::StreamEnginePeer::viewers(*engine_).pendingKeyframeViewers.insert(viewer);
        engine_->finishEncode(SimulatorFrameEncoder::Result{std::nullopt, predicted, 16, 16});
    });
    EXPECT_TRUE(onActor([&] { return test::StreamEnginePeer::viewers(*engine_).pendingKeyframeViewers.count(viewer) == 1; }));
    EXPECT_TRUE(onActor([&] { return test::StreamEnginePeer::encoder(*engine_).h264Encoder.forceKeyframeNext(); }));
    EXPECT_EQ(streams_.latest()->nextFrameRequests(), 1);
    onActor([&] { engine_->finishEncode(SimulatorFrameEncoder::Result{std::nullopt, idr, 16, 16}); });
    EXPECT_TRUE(onActor([&] { return test::StreamEnginePeer::viewers(*engine_).pendingKeyframeViewers.empty(); }));
}

}  // namespace
}  // namespace velto
