#include "MacAmbervaleKit/media/NoCaptureMediaSessionRouter.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamEngineAdapter.hpp"
#include "MacAmbervaleKit/media/StreamRefusalError.hpp"
#include "protocol/wire/Error.hpp"
#include "support/FakeStreamEnvironment.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

class NoCaptureMediaSessionRouterTests : public ::testing::Test {
protected:
    void SetUp() override {
        AmbervaleFileLogger::setLogsFolderForTesting(logs.path());
        fallback = actor.call([&] { return makeEngine(); });
        router.installFallback("default", fallback, fallback->currentTarget());
    }
    void TearDown() override {
        actor.call([&] {
            router.stopAll();
            fallback->engine()->stop();
            fallback.reset();
        });
    }

    std::shared_ptr<SimulatorStreamEngineAdapter> makeEngine() {
        return std::make_shared<SimulatorStreamEngineAdapter>(SimulatorStreamEngine::create(fakes.on(actor.executor())));
    }
    // The engine's own tasks wait on workers that resume on the actor, so a
    // test lets them end before the actor does: a start request spawned
    // before this call has begun by the time it runs on the actor.
    bool settled() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (actor.call([&] { return !fallback->engine()->isStartingStream; })) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    bool logged(const std::string& fragment) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (test::readFile(AmbervaleFileLogger::logFileURL()).find(fragment) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    void setTarget(IMediaStreamEngine& engine, AmbervaleStreamTarget target) {
        actor.run([&]() -> boost::asio::awaitable<void> { co_await engine.setTarget(target); });
    }

    MediaSessionRef makeDefault(AmbervaleStreamTarget target, std::optional<std::string> label = std::nullopt) {
        return actor.run([&] { return router.makeDefault(std::move(target), std::move(label)); });
    }
    AmbervaleStreamRefusal refusalOf(AmbervaleStreamTarget target) {
        try {
            makeDefault(std::move(target));
        } catch (const StreamRefusalError& error) {
            return error.refusal();
        }
        ADD_FAILURE() << "not refused";
        return {};
    }

    test::TempDir logs;
    test::FakeStreamEnvironment& fakes = test::sharedStreamFakes();
    MainActor& actor = test::engineActor();
    std::shared_ptr<SimulatorStreamEngineAdapter> fallback;
    NoCaptureMediaSessionRouter router{fakes.on(actor.executor())};
};

TEST_F(NoCaptureMediaSessionRouterTests, TargetsThatNameNothingAreRefusedAndChangeNothing) {
    AmbervaleStreamTarget unknownKind;
    unknownKind.kind = "camera";
    unknownKind.udid = "X";
    for (const AmbervaleStreamTarget& target :
         {AmbervaleStreamTarget::simulator(std::nullopt), AmbervaleStreamTarget::simulator(""),
          AmbervaleStreamTarget::window(0), AmbervaleStreamTarget::display(-3), unknownKind}) {
        const AmbervaleStreamRefusal refusal = refusalOf(target);
        EXPECT_EQ(refusal.code, "unknown-target");
        EXPECT_EQ(refusal.message,
                  "simulators.focus/mac.stream.setTarget needs a device UDID, a window ID or a display ID to start "
                  "a capture session. Nothing was changed.");
    }
    EXPECT_EQ(router.defaultKey(), "default");
    EXPECT_EQ(router.sessionCount(), 1u);
}

// The fallback session counts against the ceiling; a target that already has
// a session is never refused.
TEST_F(NoCaptureMediaSessionRouterTests, TheCeilingCountsEverySessionAndRefusesOnlyNewOnes) {
    makeDefault(AmbervaleStreamTarget::window(11));
    makeDefault(AmbervaleStreamTarget::window(12));
    EXPECT_EQ(router.sessionCount(), 2u) << "no one watched window 11, so its session ended with its default";
    NoCaptureMediaSessionRouter small(fakes.on(actor.executor()), 2);
    small.installFallback("default", fallback, fallback->currentTarget());
    actor.run([&] { return small.makeDefault(AmbervaleStreamTarget::display(5), std::nullopt); });
    EXPECT_EQ(small.sessionCount(), 2u);
    try {
        actor.run([&] { return small.makeDefault(AmbervaleStreamTarget::display(6), std::nullopt); });
        ADD_FAILURE() << "not refused";
    } catch (const StreamRefusalError& error) {
        EXPECT_EQ(error.refusal().code, "session-ceiling");
        EXPECT_EQ(error.refusal().message,
                  "This Mac Ambervale is already capturing 2 targets (limit 2). Stop a session first — the running "
                  "streams were not changed.");
    }
    EXPECT_EQ(small.defaultKey(), "disp:5");
    EXPECT_EQ(actor.run([&] { return small.makeDefault(AmbervaleStreamTarget::display(5), std::nullopt); }).key,
              "disp:5");
    actor.call([&] { small.stopAll(); });
}

// Ids the key accepts but the engine cannot show: the engine's refusal
// reaches the caller and the session it was made for is gone again.
TEST_F(NoCaptureMediaSessionRouterTests, AnEngineRefusalEndsTheNewSession) {
    makeDefault(AmbervaleStreamTarget::window(11));
    for (const auto& [target, message] :
         {std::pair{AmbervaleStreamTarget::window(4294967296), "windowID required for window stream"},
          std::pair{AmbervaleStreamTarget::display(4294967296), "displayID out of range"}}) {
        try {
            makeDefault(target);
            ADD_FAILURE() << "not refused: " << message;
        } catch (const Error& error) {
            EXPECT_EQ(error.message(), message);
        }
        EXPECT_EQ(router.sessionCount(), 2u) << message;
        EXPECT_EQ(router.defaultKey(), "win:11") << message;
    }
}

TEST_F(NoCaptureMediaSessionRouterTests, RetireKeepsTheDefaultAndTheFallback) {
    const MediaSessionRef made = makeDefault(AmbervaleStreamTarget::simulator(" ABC-1 ", "Phone"));
    EXPECT_EQ(made.key, "sim:abc-1");
    EXPECT_FALSE(router.defaultIsFallback());
    router.retire("sim:abc-1");
    EXPECT_TRUE(router.session("sim:abc-1")) << "the default is never retired";
    router.resetDefaultToFallback();
    EXPECT_EQ(router.defaultKey(), "default");
    EXPECT_TRUE(router.defaultIsFallback());
    EXPECT_EQ(router.defaultEngine(), fallback);
    router.retire("default");
    router.retire("sim:abc-1");
    EXPECT_FALSE(router.session("sim:abc-1"));
    EXPECT_TRUE(router.session("default"));
    router.stopAll();
    EXPECT_EQ(router.sessionCount(), 0u);
    EXPECT_EQ(router.defaultEngine(), fallback) << "after stopAll the fallback still answers";
}

// A simulator focus changes what the engine shows unless a window or
// display share holds it; the chosen simulator is remembered either way.
TEST_F(NoCaptureMediaSessionRouterTests, EnginesFillInTheirTargetsDefaults) {
    auto target = [&] { return actor.call([&] { return fallback->currentTarget(); }); };
    EXPECT_EQ(target().label, "Simulator");
    actor.call([&] { fallback->focusDevice(" iPhone 15 ", "U-1"); });
    EXPECT_EQ(target().label, " iPhone 15 ");
    ASSERT_TRUE(logged("stream target device=iPhone 15 udid=U-1"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(actor.call([&] { return fallback->preferredDeviceUDID(); }), "U-1");
    setTarget(*fallback, AmbervaleStreamTarget::window(7));
    EXPECT_EQ(target().label, "Window 7");
    actor.call([&] { fallback->focusDevice("iPad", "U-2"); });
    EXPECT_EQ(target().kind, "window") << "a window share holds the engine";
    EXPECT_EQ(actor.call([&] { return fallback->preferredDeviceUDID(); }), "U-2");
    setTarget(*fallback, AmbervaleStreamTarget::display(2));
    EXPECT_EQ(target().label, "Display 2");
    actor.call([&] { fallback->resetTarget(); });
    EXPECT_EQ(target(), AmbervaleStreamTarget::simulator(std::nullopt, "Simulator"));
    ASSERT_TRUE(settled());
}

}  // namespace
}  // namespace velto
