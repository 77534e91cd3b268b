#include "MacAmbervaleKit/media/NoCaptureMediaSessionRouter.hpp"

#include <gtest/gtest.h>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/media/NoCaptureStreamEngine.hpp"
#include "MacAmbervaleKit/media/StreamRefusalError.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

class NoCaptureMediaSessionRouterTests : public ::testing::Test {
protected:
    void SetUp() override {
        AmbervaleFileLogger::setLogsFolderForTesting(logs.path());
        router.installFallback("default", fallback, fallback->currentTarget());
        actor.start();
    }
    void TearDown() override { actor.stop(); }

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
    MainActor actor;
    std::shared_ptr<NoCaptureStreamEngine> fallback = std::make_shared<NoCaptureStreamEngine>();
    NoCaptureMediaSessionRouter router;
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
    NoCaptureMediaSessionRouter small(2);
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
    EXPECT_EQ(fallback->currentTarget().label, "Simulator");
    fallback->focusDevice(" iPhone 15 ", "U-1");
    EXPECT_EQ(fallback->currentTarget().label, " iPhone 15 ");
    EXPECT_EQ(fallback->preferredDeviceUDID(), "U-1");
    fallback->setTarget(AmbervaleStreamTarget::window(7));
    EXPECT_EQ(fallback->currentTarget().label, "Window 7");
    fallback->focusDevice("iPad", "U-2");
    EXPECT_EQ(fallback->currentTarget().kind, "window") << "a window share holds the engine";
    EXPECT_EQ(fallback->preferredDeviceUDID(), "U-2");
    fallback->setTarget(AmbervaleStreamTarget::display(2));
    EXPECT_EQ(fallback->currentTarget().label, "Display 2");
    fallback->resetTarget();
    EXPECT_EQ(fallback->currentTarget(), AmbervaleStreamTarget::simulator(std::nullopt, "Simulator"));
}

}  // namespace
}  // namespace velto
