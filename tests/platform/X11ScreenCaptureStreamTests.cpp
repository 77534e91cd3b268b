#include "platform/X11ScreenCaptureStream.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <future>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ProcessRunner.hpp"
#include "platform/X11CaptureError.hpp"
#include "platform/X11DesktopSession.hpp"
#include "support/TestSupport.hpp"
#include "support/VirtualDisplay.hpp"
// Xlib last: its macros break gtest's headers.
#include "support/X11TestClient.hpp"

namespace velto {
namespace {

using test::VirtualDisplay;
using test::X11TestClient;
using namespace std::chrono_literals;

// Every wait below ends on the event it waits for; this only turns a hang
// into a failure. A grab of a display runs on its own thread beside the
// test's Xvfb: on a machine whose cores are busy with other tests, 30 s was
// once too short for the first frame, so the guard is far above any real
// wait and well below the run's own limit for a test.
constexpr auto kGuard = 180s;

struct RGB {
    std::uint8_t red, green, blue;
    bool operator==(const RGB&) const = default;
};

std::ostream& operator<<(std::ostream& out, const RGB& c) {
    return out << "rgb(" << int(c.red) << "," << int(c.green) << "," << int(c.blue) << ")";
}

constexpr std::array<RGB, 4> kBars{RGB{255, 0, 0}, RGB{0, 255, 0}, RGB{0, 0, 255}, RGB{255, 255, 255}};

RGB pixelAt(const ScreenCaptureSample& sample, int x, int y) {
    const std::uint8_t* pixel = sample.bgrx.get() + static_cast<std::size_t>(y) * sample.stride + x * 4;
    return RGB{pixel[2], pixel[1], pixel[0]};
}

// What a stream told its handlers, for the test thread to wait on. Made
// after its stream, so it goes first: it stops the stream and waits until
// the stream's thread has ended, which it knows by the start's completion
// being let go (the thread's last act, after closing its X connection). The
// thread is detached, and the test's X server must not go away under it:
// Xlib's last write would raise SIGPIPE.
class Recorder {
public:
    explicit Recorder(IScreenCaptureStream& stream) : stream_(stream) {}

    ~Recorder() {
        if (handedOut_.expired()) return;
        stream_.stop();
        std::unique_lock lock(state_->mutex);
        EXPECT_TRUE(state_->changed.wait_for(lock, kGuard, [&] { return handedOut_.expired(); }))
            << "the stream's thread has not ended";
    }

    ScreenCaptureHandlers handlers() {
        return ScreenCaptureHandlers{
            [state = state_](ScreenCaptureSample sample) {
                std::lock_guard lock(state->mutex);
                // Keeping every buffer would stall the stream (it has two):
                // a picture lets go of the one before. An idle status has
                // none, so the picture a case waits for keeps its pixels
                // however many idle ticks pass before the case looks.
                if (sample.bgrx) {
                    for (auto& earlier : state->samples) earlier.bgrx.reset();
                }
                state->samples.push_back(std::move(sample));
                state->changed.notify_all();
            },
            [state = state_](const Error& error) {
                std::lock_guard lock(state->mutex);
                state->stopError = error;
                state->changed.notify_all();
            }};
    }

    IScreenCaptureStream::Completion completion() {
        return [state = state_, held = hold()](std::exception_ptr failure) {
            std::lock_guard lock(state->mutex);
            state->startOutcome = failure ? failure : std::exception_ptr{};
            state->started = true;
            state->changed.notify_all();
        };
    }

    // Nothing when the start worked, else the Error it failed with.
    std::optional<Error> startResult() {
        std::unique_lock lock(state_->mutex);
        EXPECT_TRUE(state_->changed.wait_for(lock, kGuard, [&] { return state_->started; }))
            << "start never completed";
        if (!state_->startOutcome) return std::nullopt;
        try {
            std::rethrow_exception(state_->startOutcome);
        } catch (const Error& error) {
            return error;
        }
    }

    // The first sample from index `from` on that matches; nothing after the
    // guard time, or once the stream has stopped with an error (a failure
    // that names it).
    std::optional<ScreenCaptureSample> waitForSample(std::size_t from,
                                                     const std::function<bool(const ScreenCaptureSample&)>& wanted,
                                                     std::size_t* index = nullptr) {
        std::unique_lock lock(state_->mutex);
        std::optional<ScreenCaptureSample> found;
        state_->changed.wait_for(lock, kGuard, [&] {
            for (std::size_t at = from; at < state_->samples.size(); ++at) {
                if (wanted(state_->samples[at])) {
                    found = state_->samples[at];
                    if (index) *index = at;
                    return true;
                }
            }
            return state_->stopError.has_value();
        });
        if (!found && state_->stopError) ADD_FAILURE() << "the stream stopped: " << state_->stopError->message();
        return found;
    }

    std::optional<ScreenCaptureSample> waitForComplete(std::size_t from = 0, std::size_t* index = nullptr) {
        return waitForSample(
            from, [](const ScreenCaptureSample& s) { return s.status == ScreenCaptureFrameStatus::complete && s.bgrx; },
            index);
    }

    std::optional<Error> waitForStop() {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, kGuard, [&] { return state_->stopError.has_value(); });
        return state_->stopError;
    }

    std::size_t sampleCount() {
        std::lock_guard lock(state_->mutex);
        return state_->samples.size();
    }

    std::vector<ScreenCaptureFrameStatus> statusesFrom(std::size_t from) {
        std::lock_guard lock(state_->mutex);
        std::vector<ScreenCaptureFrameStatus> statuses;
        for (std::size_t at = from; at < state_->samples.size(); ++at) statuses.push_back(state_->samples[at].status);
        return statuses;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<ScreenCaptureSample> samples;
        std::optional<Error> stopError;
        bool started = false;
        std::exception_ptr startOutcome;
    };

    // Held by the completion handed out; its end wakes the destructor's wait.
    struct Hold {
        std::shared_ptr<State> state;
        ~Hold() {
            std::lock_guard lock(state->mutex);
            state->changed.notify_all();
        }
    };

    std::shared_ptr<Hold> hold() {
        auto held = std::make_shared<Hold>();
        held->state = state_;
        handedOut_ = held;
        return held;
    }

    IScreenCaptureStream& stream_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::weak_ptr<Hold> handedOut_;
};

// Xvfb's 24-bit TrueColor visual: a pixel value is 0xRRGGBB.
unsigned long pixelOf(RGB colour) {
    return (static_cast<unsigned long>(colour.red) << 16) | (static_cast<unsigned long>(colour.green) << 8) |
           colour.blue;
}

// A window whose background is vertical bars, so the server paints them
// whenever any part of it is exposed, also into a capture's pixmap.
Window barsWindow(X11TestClient& client, int x, int y, int width, int height, const std::vector<RGB>& bars) {
    Display* d = client.display();
    const Window window = client.createWindow(x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                              "pattern", "Pattern", "Pattern", 1);
    const Pixmap pixmap = XCreatePixmap(d, window, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                        static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))));
    const GC gc = XCreateGC(d, pixmap, 0, nullptr);
    const int barWidth = width / static_cast<int>(bars.size());
    for (std::size_t at = 0; at < bars.size(); ++at) {
        XSetForeground(d, gc, pixelOf(bars[at]));
        XFillRectangle(d, pixmap, gc, static_cast<int>(at) * barWidth, 0, static_cast<unsigned>(barWidth),
                       static_cast<unsigned>(height));
    }
    XFreeGC(d, gc);
    XSetWindowBackgroundPixmap(d, window, pixmap);
    XFreePixmap(d, pixmap);
    XClearWindow(d, window);
    XSync(d, False);
    return window;
}

std::uint64_t firstMonitor(const std::string& display) {
    const auto monitors = X11DesktopSession(display).monitors();
    return monitors.empty() ? 0 : static_cast<std::uint64_t>(monitors.front().id);
}

ScreenCaptureConfiguration displayTarget(std::uint64_t id, bool cursor = false) {
    return ScreenCaptureConfiguration{ScreenCaptureTargetKind::display, id, 30, cursor};
}

ScreenCaptureConfiguration windowTarget(Window window) {
    return ScreenCaptureConfiguration{ScreenCaptureTargetKind::window, window, 30, true};
}

void expectBars(const ScreenCaptureSample& sample, const std::vector<RGB>& bars) {
    const int barWidth = sample.width / static_cast<int>(bars.size());
    for (std::size_t at = 0; at < bars.size(); ++at) {
        EXPECT_EQ(pixelAt(sample, static_cast<int>(at) * barWidth + barWidth / 2, sample.height - 3), bars[at])
            << "bar " << at;
    }
}

#define REQUIRE_DISPLAY(display) \
    if ((display).name().empty()) GTEST_SKIP() << "Xvfb is not available"

TEST(X11ScreenCaptureStreamTests, ADisplayGrabHoldsTheBarsInBGRXOrder) {
    VirtualDisplay display({}, "320x240x24");
    REQUIRE_DISPLAY(display);
    X11TestClient client(display.name());
    const std::vector<RGB> bars(kBars.begin(), kBars.end());
    barsWindow(client, 0, 0, 320, 240, bars);
    X11ScreenCaptureStream stream(display.name());
    Recorder recorder(stream);
    stream.start(displayTarget(firstMonitor(display.name())), recorder.handlers(), recorder.completion());
    ASSERT_EQ(recorder.startResult(), std::nullopt);
    const auto frame = recorder.waitForComplete();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 320);
    EXPECT_EQ(frame->height, 240);
    EXPECT_GE(frame->stride, 320u * 4);
    expectBars(*frame, bars);
    stream.stop();
}

// The owner ends what its handlers reach (its event loop) once stop()
// returns: a sample being handed over then has been, and no other starts.
TEST(X11ScreenCaptureStreamTests, StopReturnsOnlyOnceTheHandlerUnderWayHasReturned) {
    VirtualDisplay display({}, "320x240x24");
    REQUIRE_DISPLAY(display);
    X11ScreenCaptureStream stream(display.name());
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool inside = false;
        bool released = false;
        int returned = 0;
        int calls = 0;
    };
    auto gate = std::make_shared<Gate>();
    // Only for its wait, at the end, until the stream's thread has ended.
    Recorder recorder(stream);
    ScreenCaptureHandlers handlers{[gate](ScreenCaptureSample) {
                                       std::unique_lock lock(gate->mutex);
                                       ++gate->calls;
                                       gate->inside = true;
                                       gate->changed.notify_all();
                                       gate->changed.wait(lock, [&] { return gate->released; });
                                       ++gate->returned;
                                   },
                                   [](const Error&) {}};
    stream.start(displayTarget(firstMonitor(display.name())), handlers, recorder.completion());
    {
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, kGuard, [&] { return gate->inside; })) << "no sample came";
    }
    std::promise<int> returnedAtStop;
    std::thread stopper([&] {
        stream.stop();
        std::lock_guard lock(gate->mutex);
        returnedAtStop.set_value(gate->returned);
    });
    // The handler is let go only once stop() has begun: let go earlier, it
    // could rightly be handed the next sample before stop() is called. Once
    // stop() has begun, a bounds request is answered at once (with nothing)
    // rather than queued for the stream's thread, which the handler holds.
    const auto stopBegun = [&stream] {
        auto answered = std::make_shared<std::atomic<bool>>(false);
        stream.targetBounds([answered](std::optional<ScreenCaptureRect>, std::exception_ptr) { answered->store(true); });
        return answered->load();
    };
    const auto guardEnds = std::chrono::steady_clock::now() + kGuard;
    while (!stopBegun() && std::chrono::steady_clock::now() < guardEnds) std::this_thread::yield();
    {
        std::lock_guard lock(gate->mutex);
        gate->released = true;
    }
    gate->changed.notify_all();
    auto atStop = returnedAtStop.get_future();
    ASSERT_EQ(atStop.wait_for(kGuard), std::future_status::ready) << "stop() never returned";
    EXPECT_EQ(atStop.get(), 1) << "stop() returned while the handler was still running";
    stopper.join();
    std::lock_guard lock(gate->mutex);
    EXPECT_EQ(gate->calls, 1) << "a sample was handed over after stop()";
}

TEST(X11ScreenCaptureStreamTests, ACoveredWindowStillShowsItsOwnContent) {
    VirtualDisplay display({}, "320x240x24");
    REQUIRE_DISPLAY(display);
    X11TestClient client(display.name());
    const std::vector<RGB> bars(kBars.begin(), kBars.end());
    const Window covered = barsWindow(client, 10, 20, 200, 100, bars);
    // A grey window over most of it.
    barsWindow(client, 0, 0, 300, 110, {RGB{128, 128, 128}});
    X11ScreenCaptureStream stream(display.name());
    Recorder recorder(stream);
    stream.start(windowTarget(covered), recorder.handlers(), recorder.completion());
    ASSERT_EQ(recorder.startResult(), std::nullopt);
    const auto frame = recorder.waitForComplete();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 200);
    EXPECT_EQ(frame->height, 100);
    expectBars(*frame, bars);

    std::optional<ScreenCaptureRect> bounds;
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    stream.targetBounds([&](std::optional<ScreenCaptureRect> rect, std::exception_ptr) {
        std::lock_guard lock(mutex);
        bounds = rect;
        done = true;
        answered.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(answered.wait_for(lock, kGuard, [&] { return done; }));
    EXPECT_EQ(bounds, (ScreenCaptureRect{10, 20, 200, 100}));
}

TEST(X11ScreenCaptureStreamTests, AStaticScreenGoesIdleUntilItChangesOrAFrameIsAskedFor) {
    VirtualDisplay display({}, "160x120x24");
    REQUIRE_DISPLAY(display);
    X11TestClient client(display.name());
    const Window window = barsWindow(client, 0, 0, 160, 120, {RGB{255, 0, 0}});
    X11ScreenCaptureStream stream(display.name());
    Recorder recorder(stream);
    stream.start(displayTarget(firstMonitor(display.name())), recorder.handlers(), recorder.completion());
    ASSERT_EQ(recorder.startResult(), std::nullopt);
    ASSERT_TRUE(recorder.waitForComplete());
    std::size_t idleAt = 0;
    ASSERT_TRUE(recorder.waitForSample(
        0, [](const ScreenCaptureSample& s) { return s.status == ScreenCaptureFrameStatus::idle; }, &idleAt));
    EXPECT_FALSE(recorder.statusesFrom(idleAt).empty());

    // Asked for: the picture comes again although nothing changed.
    stream.deliverNextFrame();
    std::size_t forcedAt = 0;
    const auto forced = recorder.waitForComplete(idleAt + 1, &forcedAt);
    ASSERT_TRUE(forced);
    EXPECT_EQ(pixelAt(*forced, 80, 60), (RGB{255, 0, 0}));
    // Once only: the stream is idle again afterwards.
    std::size_t idleAgainAt = 0;
    ASSERT_TRUE(recorder.waitForSample(
        forcedAt + 1, [](const ScreenCaptureSample& s) { return s.status == ScreenCaptureFrameStatus::idle; },
        &idleAgainAt));

    // A change on screen brings a new picture by itself.
    XSetWindowBackground(client.display(), window, pixelOf(RGB{0, 0, 255}));
    XClearWindow(client.display(), window);
    XSync(client.display(), False);
    const auto changed = recorder.waitForComplete(idleAgainAt + 1);
    ASSERT_TRUE(changed);
    EXPECT_EQ(pixelAt(*changed, 80, 60), (RGB{0, 0, 255}));
}

TEST(X11ScreenCaptureStreamTests, EachMonitorShowsItsOwnPartOfTheScreen) {
    VirtualDisplay display({}, "320x120x24");
    REQUIRE_DISPLAY(display);
    X11TestClient client(display.name());
    barsWindow(client, 0, 0, 160, 120, {RGB{255, 0, 0}});
    barsWindow(client, 160, 0, 160, 120, {RGB{0, 255, 0}});
    for (const auto& [name, geometry] : {std::pair{"left", "160/42x120/32+0+0"}, std::pair{"right", "160/42x120/32+160+0"}}) {
        ProcessRequest request;
        request.argv = {"xrandr", "-display", display.name(), "--setmonitor", name, geometry, "none"};
        const ProcessResult result = ProcessRunner::shared().run(request);
        ASSERT_EQ(result.exitCode, 0) << result.standardError;
    }
    const Atom right = client.atom("right");
    X11ScreenCaptureStream stream(display.name());
    Recorder recorder(stream);
    stream.start(displayTarget(right), recorder.handlers(), recorder.completion());
    ASSERT_EQ(recorder.startResult(), std::nullopt);
    const auto frame = recorder.waitForComplete();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 160);
    EXPECT_EQ(frame->height, 120);
    EXPECT_EQ(pixelAt(*frame, 0, 0), (RGB{0, 255, 0}));
    EXPECT_EQ(pixelAt(*frame, 159, 119), (RGB{0, 255, 0}));
}

TEST(X11ScreenCaptureStreamTests, AClosedWindowEndsTheStreamWithAnError) {
    VirtualDisplay display({}, "160x120x24");
    REQUIRE_DISPLAY(display);
    X11TestClient client(display.name());
    const Window window = barsWindow(client, 0, 0, 100, 80, {RGB{255, 0, 0}});
    X11ScreenCaptureStream stream(display.name());
    Recorder recorder(stream);
    stream.start(windowTarget(window), recorder.handlers(), recorder.completion());
    ASSERT_EQ(recorder.startResult(), std::nullopt);
    ASSERT_TRUE(recorder.waitForComplete());
    XDestroyWindow(client.display(), window);
    XSync(client.display(), False);
    const auto stopped = recorder.waitForStop();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->code(), X11CaptureError::targetGone);
    EXPECT_EQ(stopped->message(), "window " + std::to_string(window) + " was closed");
}

TEST(X11ScreenCaptureStreamTests, AStartOnATargetThatIsNotThereFails) {
    VirtualDisplay display({}, "160x120x24");
    REQUIRE_DISPLAY(display);
    struct Case {
        ScreenCaptureConfiguration configuration;
        std::string message;
    };
    for (const Case& c : {Case{windowTarget(0x3fffff1), "window 67108849 was closed"},
                          Case{displayTarget(987654), "display 987654 not found"}}) {
        X11ScreenCaptureStream stream(display.name());
        Recorder recorder(stream);
        stream.start(c.configuration, recorder.handlers(), recorder.completion());
        const auto failure = recorder.startResult();
        ASSERT_TRUE(failure) << c.message;
        EXPECT_EQ(failure->code(), X11CaptureError::targetGone);
        EXPECT_EQ(failure->message(), c.message);
    }
}

TEST(X11ScreenCaptureStreamTests, AKilledServerEndsTheStreamButNotTheProcess) {
    VirtualDisplay display({}, "160x120x24");
    REQUIRE_DISPLAY(display);
    X11ScreenCaptureStream stream(display.name());
    Recorder recorder(stream);
    stream.start(displayTarget(firstMonitor(display.name())), recorder.handlers(), recorder.completion());
    ASSERT_EQ(recorder.startResult(), std::nullopt);
    ASSERT_TRUE(recorder.waitForComplete());
    display.stop();
    const auto stopped = recorder.waitForStop();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->code(), X11CaptureError::serverLost);
    EXPECT_EQ(stopped->message(), "the connection to X display " + display.name() + " was lost");
}

// An Xauthority file with one cookie, for a display nobody uses.
void writeUnrelatedCookie(const std::filesystem::path& file) {
    std::string entry;
    const auto counted = [&](const std::string& text) {
        entry += static_cast<char>(text.size() >> 8);
        entry += static_cast<char>(text.size() & 0xff);
        entry += text;
    };
    entry += '\x01';
    entry += '\x00';  // FamilyLocal
    counted("nowhere");
    counted("99");
    counted("MIT-MAGIC-COOKIE-1");
    counted("0123456789abcdef");
    std::ofstream(file, std::ios::binary) << entry;
}

TEST(X11ScreenCaptureStreamTests, ADisplayThatRefusesUsSaysCaptureIsNotAuthorized) {
    test::TempDir folder;
    writeUnrelatedCookie(folder / "server-auth");
    VirtualDisplay display({"-auth", (folder / "server-auth").string()}, "160x120x24");
    REQUIRE_DISPLAY(display);
    const char* before = std::getenv("XAUTHORITY");
    const std::string saved = before ? before : "";
    ::setenv("XAUTHORITY", (folder / "no-cookies").c_str(), 1);
    X11ScreenCaptureStream stream(display.name());
    Recorder recorder(stream);
    stream.start(displayTarget(0), recorder.handlers(), recorder.completion());
    const auto failure = recorder.startResult();
    if (before) ::setenv("XAUTHORITY", saved.c_str(), 1);
    else ::unsetenv("XAUTHORITY");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), X11CaptureError::notAuthorized);
    EXPECT_EQ(failure->message(),
              "screen capture not authorized: the X display " + display.name() +
                  " refused the connection (Authorization required, but no authorization protocol specified)");
}

TEST(X11ScreenCaptureStreamTests, ThePointerIsDrawnOnlyWhenAskedFor) {
    VirtualDisplay display({}, "160x120x24");
    REQUIRE_DISPLAY(display);
    X11TestClient client(display.name());
    barsWindow(client, 0, 0, 160, 120, {RGB{0, 0, 255}});
    XWarpPointer(client.display(), None, client.root(), 0, 0, 0, 0, 80, 60);
    XSync(client.display(), False);
    for (const bool cursor : {false, true}) {
        X11ScreenCaptureStream stream(display.name());
        Recorder recorder(stream);
        stream.start(displayTarget(firstMonitor(display.name()), cursor), recorder.handlers(), recorder.completion());
        ASSERT_EQ(recorder.startResult(), std::nullopt);
        const auto frame = recorder.waitForComplete();
        ASSERT_TRUE(frame);
        int changed = 0;
        for (int y = 40; y < 80; ++y) {
            for (int x = 60; x < 100; ++x) changed += pixelAt(*frame, x, y) != RGB{0, 0, 255};
        }
        if (cursor) EXPECT_GT(changed, 0);
        else EXPECT_EQ(changed, 0);
    }
}

}  // namespace
}  // namespace velto
