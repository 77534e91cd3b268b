#include "MacAmbervaleKit/media/SimulatorStreamEngineAdapter.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "MacAmbervaleKit/core/MainActor.hpp"
#include "support/RecordingX11EventPoster.hpp"
#include "protocol/wire/Error.hpp"
#include "support/FakeStreamEnvironment.hpp"
#include "support/LogCapture.hpp"
#include "support/StreamEnginePeer.hpp"

namespace velto {
namespace {

class SimulatorStreamEngineAdapterTests : public ::testing::Test {
protected:
    void SetUp() override {
        adapter = actor.call([&] {
            return std::make_shared<SimulatorStreamEngineAdapter>(SimulatorStreamEngine::create(fakes.on(actor.executor())));
        });
    }
    void TearDown() override {
        actor.call([&] {
            adapter->engine()->stop();
            adapter.reset();
        });
    }

    std::optional<std::string> refusalOf(AmbervaleStreamTarget target) {
        try {
            actor.run([&]() -> boost::asio::awaitable<void> { co_await adapter->setTarget(target); });
        } catch (const Error& error) {
            return error.domain() + " " + std::to_string(error.code()) + ": " + error.message();
        }
        return std::nullopt;
    }

    // The engine's own tasks wait on workers that resume on the actor, so a
    // test lets them end before the actor does: a start request spawned
    // before this call has begun by the time it runs on the actor.
    bool settled() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (actor.call([&] { return !test::StreamEnginePeer::capture(*adapter->engine()).isStartingStream; })) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // The engine logs the focus from a task of its own.
    bool logged(const std::string& fragment) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (log.contains(fragment)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    void setTarget(AmbervaleStreamTarget target) {
        actor.run([&]() -> boost::asio::awaitable<void> { co_await adapter->setTarget(target); });
    }

    test::LogCapture log;
    test::FakeStreamEnvironment& fakes = test::sharedStreamFakes();
    MainActor& actor = test::engineActor();
    std::shared_ptr<SimulatorStreamEngineAdapter> adapter;
};

// The switch is the engine's: what it accepts shows through the accessors,
// what it refuses reaches the awaiting caller and changes nothing.
TEST_F(SimulatorStreamEngineAdapterTests, TargetSwitchesAreTheEnginesAndRefusalsReachTheCaller) {
    EXPECT_EQ(refusalOf(AmbervaleStreamTarget::display(7)), std::nullopt);
    EXPECT_EQ(actor.call([&] { return adapter->currentTarget(); }), AmbervaleStreamTarget::display(7, "Display 7"));
    EXPECT_EQ(refusalOf(AmbervaleStreamTarget::window(0)), "Media 1: windowID required for window stream");
    EXPECT_EQ(refusalOf(AmbervaleStreamTarget::display(4294967296)), "Media 3: displayID out of range");
    EXPECT_EQ(actor.call([&] { return adapter->currentTarget().kind; }), "display");
    actor.call([&] { adapter->focusDevice("iPhone 15", "U-1"); });
    EXPECT_EQ(actor.call([&] { return adapter->preferredDeviceUDID(); }), "U-1")
        << "a display share keeps the engine but remembers the simulator";
    EXPECT_EQ(actor.call([&] { return adapter->frameWidth() + adapter->frameHeight(); }), 0) << "no frame yet";
}

// A simulator focus changes what the engine shows unless a window or
// display share holds it; the chosen simulator is remembered either way.
TEST_F(SimulatorStreamEngineAdapterTests, EnginesFillInTheirTargetsDefaults) {
    auto target = [&] { return actor.call([&] { return adapter->currentTarget(); }); };
    EXPECT_EQ(target().label, "Simulator");
    actor.call([&] { adapter->focusDevice(" iPhone 15 ", "U-1"); });
    EXPECT_EQ(target().label, " iPhone 15 ");
    ASSERT_TRUE(logged("stream target device=iPhone 15 udid=U-1"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(actor.call([&] { return adapter->preferredDeviceUDID(); }), "U-1");
    setTarget(AmbervaleStreamTarget::window(7));
    EXPECT_EQ(target().label, "Window 7");
    actor.call([&] { adapter->focusDevice("iPad", "U-2"); });
    EXPECT_EQ(target().kind, "window") << "a window share holds the engine";
    EXPECT_EQ(actor.call([&] { return adapter->preferredDeviceUDID(); }), "U-2");
    setTarget(AmbervaleStreamTarget::display(2));
    EXPECT_EQ(target().label, "Display 2");
    actor.call([&] { adapter->resetTarget(); });
    EXPECT_EQ(target(), AmbervaleStreamTarget::simulator(std::nullopt, "Simulator"));
    ASSERT_TRUE(settled());
}

// Automations and the agent hand input to the session's engine through the
// adapter; it lands in the engine's queue and reaches the display.
TEST_F(SimulatorStreamEngineAdapterTests, InputReachesTheEnginesTarget) {
    const auto poster = std::make_shared<RecordingX11EventPoster>();
    actor.call([&] {
        auto& engine = *adapter->engine();
        engine.setInputServices({poster, nullptr});
        test::StreamEnginePeer::target(engine).streamTarget = AmbervaleStreamTarget::display(7);
        test::StreamEnginePeer::capture(engine).cachedBounds = {0, 0, 1280, 720};
    });
    AmbervaleTouchEvent scroll;
    scroll.type = "scroll";
    scroll.x = 0.5;
    scroll.y = 0.5;
    scroll.scrollDY = 10;
    actor.call([&] { adapter->handleTouchEvent(scroll); });
    ASSERT_TRUE(poster->waitForEvents(1));
    EXPECT_EQ(poster->events().front().wheelVertical, -1);
}

}  // namespace
}  // namespace velto
