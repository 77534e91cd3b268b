#include "MacAmbervaleKit/media/SimulatorStreamEngineAdapter.hpp"

#include <gtest/gtest.h>

#include "MacAmbervaleKit/core/MainActor.hpp"
#include "protocol/wire/Error.hpp"
#include "support/FakeStreamEnvironment.hpp"
#include "support/LogCapture.hpp"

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

TEST_F(SimulatorStreamEngineAdapterTests, InputIsLoggedAndDroppedWithoutItsText) {
    AmbervaleTouchEvent event;
    event.type = "typeText";
    event.text = "secret words";
    actor.call([&] { adapter->handleTouchEvent(event); });
    const std::string fragment = "automation input typeText dropped: the capture engine applies no input yet";
    EXPECT_TRUE(log.contains(fragment));
    EXPECT_EQ(log.text().find("secret words"), std::string::npos) << "typed text is not logged";
}

}  // namespace
}  // namespace velto
