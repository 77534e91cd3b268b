#include "MacAmbervaleKit/media/AmbervaleMediaSessionRouter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MacAmbervaleKit/media/StreamRefusalError.hpp"
#include "support/FakeMediaStreamEngine.hpp"
#include "support/LogCapture.hpp"

namespace velto {
namespace {

namespace asio = boost::asio;
using test::FakeMediaStreamEngine;
using test::RecordingViewerConnection;
using namespace std::chrono_literals;

const std::string kMakeDefaultRefusal =
    "simulators.focus/mac.stream.setTarget needs a device UDID, a window ID or a display ID to start a capture "
    "session. Nothing was changed.";

// The router runs on an io_context of the test's own, driven to completion
// after every step, so each follow-up task the router posts has run before
// the test looks.
class AmbervaleMediaSessionRouterTests : public ::testing::Test {
protected:
    void SetUp() override {
        router = std::make_shared<AmbervaleMediaSessionRouter>(io.get_executor(), clock, [this] {
            made.push_back(std::make_shared<FakeMediaStreamEngine>());
            return made.back();
        });
        router->setOnRefusal([this](const AmbervaleStreamRefusal& refusal) { refusals.push_back(refusal); });
        router->installFallback("default", fallback, fallback->currentTarget());
    }

    void settle() {
        io.restart();
        io.run();
    }
    template <class T>
    T run(asio::awaitable<T> task) {
        auto result = asio::co_spawn(io, std::move(task), asio::use_future);
        settle();
        return result.get();
    }
    MediaSessionRef makeDefault(AmbervaleStreamTarget target) {
        return run(router->makeDefault(std::move(target), std::nullopt));
    }
    std::optional<AmbervaleStreamRefusal> makeDefaultRefusal(AmbervaleStreamTarget target) {
        try {
            makeDefault(std::move(target));
        } catch (const StreamRefusalError& error) {
            return error.refusal();
        }
        return std::nullopt;
    }
    std::shared_ptr<RecordingViewerConnection> connect() {
        auto viewer = std::make_shared<RecordingViewerConnection>();
        router->attachViewer(viewer);
        settle();
        return viewer;
    }
    FakeMediaStreamEngine& engineOf(const std::string& key) {
        return static_cast<FakeMediaStreamEngine&>(*router->session(key)->engine);
    }
    // The viewer sends "streamTarget" to the engine that holds it.
    void streamTarget(const std::shared_ptr<RecordingViewerConnection>& viewer, const std::string& key) {
        for (const auto& session : router->sortedSessions()) {
            auto& engine = static_cast<FakeMediaStreamEngine&>(*session.engine);
            if (!engine.hasViewer(*viewer)) continue;
            engine.targetRequest(viewer, key);
            settle();
            return;
        }
        ADD_FAILURE() << "no engine holds the viewer";
    }
    // A session under the key with one viewer, moved there from the default.
    std::shared_ptr<RecordingViewerConnection> watching(const std::string& key) {
        auto viewer = connect();
        streamTarget(viewer, key);
        return viewer;
    }
    AmbervaleStreamRefusal lastSentRefusal(const RecordingViewerConnection& viewer) {
        EXPECT_FALSE(viewer.sent.empty());
        return AmbervaleStreamRefusal::fromJSON(Json::parse(viewer.sent.back()));
    }

    test::LogCapture log;
    asio::io_context io;
    ManualClock clock;
    std::shared_ptr<FakeMediaStreamEngine> fallback = std::make_shared<FakeMediaStreamEngine>();
    std::vector<std::shared_ptr<FakeMediaStreamEngine>> made;
    std::vector<AmbervaleStreamRefusal> refusals;
    std::shared_ptr<AmbervaleMediaSessionRouter> router;
};

TEST_F(AmbervaleMediaSessionRouterTests, TargetsThatNameNothingAreRefusedAndChangeNothing) {
    AmbervaleStreamTarget unknownKind;
    unknownKind.kind = "camera";
    unknownKind.udid = "X";
    for (const AmbervaleStreamTarget& target :
         {AmbervaleStreamTarget::simulator(std::nullopt), AmbervaleStreamTarget::simulator(""),
          AmbervaleStreamTarget::window(0), AmbervaleStreamTarget::display(-3), unknownKind}) {
        const auto refusal = makeDefaultRefusal(target);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(*refusal, (AmbervaleStreamRefusal{"streamError", "unknown-target", kMakeDefaultRefusal, {}, {}}));
    }
    EXPECT_TRUE(refusals.empty()) << "onRefusal hears only the router's session refusals";
    EXPECT_EQ(router->defaultKey(), "default");
    EXPECT_EQ(router->sessionCount(), 1u);
}

TEST_F(AmbervaleMediaSessionRouterTests, AFifthSessionIsRefusedAtTheCeilingAndNothingChanges) {
    const auto one = watching("disp:1");
    const auto two = watching("disp:2");
    const auto three = watching("win:3");
    ASSERT_EQ(router->sessionCount(), 4u);
    const auto refusal = makeDefaultRefusal(AmbervaleStreamTarget::display(4));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, (AmbervaleStreamRefusal{"streamError", "session-ceiling",
                                                "This Mac Ambervale is already capturing 4 targets (limit 4). Stop a "
                                                "session first \xE2\x80\x94 the running streams were not changed.",
                                                4, 4}));
    EXPECT_EQ(refusals.size(), 1u);
    EXPECT_EQ(router->sortedKeys(), (std::vector<std::string>{"default", "disp:1", "disp:2", "win:3"}));
    EXPECT_EQ(router->defaultKey(), "default");
    EXPECT_EQ(made.size(), 3u);
    EXPECT_EQ(makeDefault(AmbervaleStreamTarget::display(2)).key, "disp:2") << "an existing session is never refused";
}

TEST_F(AmbervaleMediaSessionRouterTests, MakingTheSameTargetDefaultTwiceMakesOneSession) {
    EXPECT_EQ(makeDefault(AmbervaleStreamTarget::display(5)).key, "disp:5");
    EXPECT_EQ(makeDefault(AmbervaleStreamTarget::display(5)).key, "disp:5");
    EXPECT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->sessionLabel, "disp:5");
    EXPECT_EQ(made[0]->appliedTargets, std::vector<AmbervaleStreamTarget>{AmbervaleStreamTarget::display(5)});
    const std::string text = log.text();
    EXPECT_EQ(text.find("reused"), std::string::npos);
    const auto first = text.find("media session default \xE2\x86\x92 disp:5 (sessions=2/4)");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find("media session default \xE2\x86\x92 disp:5", first + 1), std::string::npos);
}

TEST_F(AmbervaleMediaSessionRouterTests, ANewTargetForTheDefaultKeyMovesOnlyTheFallbackEngine) {
    // The fallback is the default session: a different target under its key
    // is shown by it.
    router->installFallback("disp:1", fallback, AmbervaleStreamTarget::display(1));
    makeDefault(AmbervaleStreamTarget::display(1, "Left"));
    EXPECT_EQ(fallback->appliedTargets, std::vector<AmbervaleStreamTarget>{AmbervaleStreamTarget::display(1, "Left")});
    EXPECT_EQ(router->session("disp:1")->target, AmbervaleStreamTarget::display(1, "Left"));

    // Another engine's session keeps what it shows.
    const auto viewer = watching("win:9");
    makeDefault(AmbervaleStreamTarget::window(9));
    makeDefault(AmbervaleStreamTarget::window(9, "com.example", "Editor"));
    EXPECT_EQ(router->session("win:9")->target, AmbervaleStreamTarget::window(9));
    EXPECT_TRUE(log.contains("media session win:9 reused; target kept as window/9"));
}

TEST_F(AmbervaleMediaSessionRouterTests, MovingTheDefaultAwayRetiresOnlyAnUnwatchedSession) {
    const auto viewer = watching("disp:1");
    makeDefault(AmbervaleStreamTarget::display(1));
    makeDefault(AmbervaleStreamTarget::display(2));
    EXPECT_TRUE(router->session("disp:1")) << "it has a viewer";
    makeDefault(AmbervaleStreamTarget::display(3));
    EXPECT_FALSE(router->session("disp:2"));
    EXPECT_EQ(made[1]->stops, 1);
    EXPECT_TRUE(log.contains("media session retired disp:2 (no viewers, sessions=3/4)"));
    EXPECT_TRUE(router->session("default")) << "the fallback's session stays";
}

TEST_F(AmbervaleMediaSessionRouterTests, StreamTargetToTheSessionItWatchesIsIgnored) {
    const auto viewer = connect();
    streamTarget(viewer, "default");
    EXPECT_TRUE(viewer->sent.empty());
    EXPECT_EQ(router->sessionCount(), 1u);
}

TEST_F(AmbervaleMediaSessionRouterTests, StreamTargetDefaultNamesTheSessionStoredUnderDefault) {
    const auto viewer = watching("disp:1");
    makeDefault(AmbervaleStreamTarget::display(1));
    streamTarget(viewer, "default");
    EXPECT_TRUE(fallback->hasViewer(*viewer)) << "moved back although disp:1 is the default";
    EXPECT_TRUE(viewer->sent.empty());

    // Without a session under "default" the key names no device.
    router->stopAll();
    router->installFallback("disp:1", fallback, AmbervaleStreamTarget::display(1));
    const auto other = connect();
    streamTarget(other, "default");
    EXPECT_EQ(lastSentRefusal(*other),
              (AmbervaleStreamRefusal{"streamError", "unknown-target",
                                      "streamTarget: no capture session for \"default\" and it does not name a device "
                                      "(sim:<udid>, win:<id>, disp:<id>). Still streaming session disp:1.",
                                      4, 1}));
    EXPECT_FALSE(other->cancelled) << "a viewer never moved keeps streaming";
    EXPECT_TRUE(fallback->hasViewer(*other));
}

TEST_F(AmbervaleMediaSessionRouterTests, AFullSessionRefusesAMoveAndTheViewerStays) {
    const auto first = watching("disp:1");
    for (int i = 0; i < 3; ++i) watching("disp:1");
    const auto fifth = connect();
    streamTarget(fifth, "disp:1");
    EXPECT_EQ(engineOf("disp:1").viewerCount(), 5u) << "a fifth viewer fits";
    EXPECT_EQ(router->session("disp:1")->viewerCount, 5);

    const auto sixth = connect();
    streamTarget(sixth, "disp:1");
    EXPECT_EQ(lastSentRefusal(*sixth),
              (AmbervaleStreamRefusal{"streamError", "viewer-ceiling",
                                      "streamTarget: session disp:1 already has 5 viewers (limit 5). Still streaming "
                                      "session default.",
                                      5, 5}));
    EXPECT_TRUE(fallback->hasViewer(*sixth));
    EXPECT_FALSE(sixth->cancelled);

    // A viewer that was moved before is let go once it has been told.
    const auto moved = watching("disp:2");
    streamTarget(moved, "disp:1");
    EXPECT_EQ(lastSentRefusal(*moved).code, "viewer-ceiling");
    EXPECT_TRUE(moved->cancelled);
    EXPECT_FALSE(engineOf("disp:2").hasViewer(*moved));
}

TEST_F(AmbervaleMediaSessionRouterTests, AnIdleSessionIsRetiredByTheFirstSweepFortyFiveSecondsOn) {
    const auto viewer = watching("disp:1");
    engineOf("disp:1").viewerDisconnects(*viewer);
    EXPECT_TRUE(router->session("disp:1")->idleSince);
    clock.advance(44900ms);
    connect();
    EXPECT_TRUE(router->session("disp:1")) << "44.9 s is not idle long enough";
    clock.advance(100ms);
    EXPECT_TRUE(router->session("disp:1")) << "no sweep runs without an attach or a move";
    connect();
    EXPECT_FALSE(router->session("disp:1"));
    EXPECT_EQ(made[0]->stops, 1);
    EXPECT_TRUE(log.contains("media session retired disp:1 (idle 45s, sessions=1/4)"));
}

TEST_F(AmbervaleMediaSessionRouterTests, TheDefaultOutlivesSweepsAndRetireSparesTheFallback) {
    const auto viewer = watching("disp:1");
    makeDefault(AmbervaleStreamTarget::display(1));
    const std::string before = log.text();
    EXPECT_FALSE(router->retire("disp:1")) << "the default";
    EXPECT_FALSE(router->retire("default")) << "the fallback";
    EXPECT_FALSE(router->retire("disp:9")) << "no such session";
    const auto held = watching("disp:2");
    EXPECT_FALSE(router->retire("disp:2")) << "watched";
    EXPECT_EQ(log.text().find("(no viewers", before.size()), std::string::npos);

    engineOf("disp:1").viewerDisconnects(*viewer);
    EXPECT_FALSE(router->session("disp:1")->idleSince) << "the default is never marked idle by its engine";
    clock.advance(60s);
    connect();
    EXPECT_TRUE(router->session("disp:1"));
}

TEST_F(AmbervaleMediaSessionRouterTests, AnUnwatchedDefaultStopsCapturingWhileAnotherSessionLives) {
    const auto viewer = watching("disp:1");
    EXPECT_FALSE(fallback->capturing);
    EXPECT_TRUE(log.contains("media session default: capture suspended (0 viewers, 2 sessions alive)"));
    const auto next = connect();
    EXPECT_TRUE(fallback->capturing) << "a viewer for the default starts it again";
    EXPECT_TRUE(fallback->hasViewer(*next));
}

TEST_F(AmbervaleMediaSessionRouterTests, AMovedViewerKeepsItsCodecAndStatus) {
    const auto viewer = connect();
    fallback->negotiation = {true, true};
    streamTarget(viewer, "sim:abc");
    EXPECT_EQ(made[0]->restoredModes, (std::vector<IMediaStreamEngine::ViewerNegotiation>{{true, true}}));
    EXPECT_EQ(made[0]->focused, std::vector<std::string>{"/abc"});
    EXPECT_TRUE(made[0]->capturing);
    EXPECT_EQ(router->session("default")->viewerCount, 0);
    EXPECT_TRUE(router->session("default")->idleSince) << "a move away marks even the default";
    EXPECT_TRUE(log.contains("media viewer moved default \xE2\x86\x92 sim:abc (session viewers=1 codec=h264)"));
    EXPECT_TRUE(log.contains("media session started sim:abc kind=simulator label=- (sessions=2/4)"));
}

TEST_F(AmbervaleMediaSessionRouterTests, AViewerOutsideItsSessionIsToldToReconnect) {
    const auto viewer = watching("disp:1");
    // Its session's engine let it go, but a message it sent earlier arrives.
    auto& engine = engineOf("disp:1");
    const auto handler = engine.targetRequest;
    engine.detachViewer(*viewer, false);
    handler(viewer, "disp:2");
    settle();
    EXPECT_EQ(lastSentRefusal(*viewer),
              (AmbervaleStreamRefusal{"streamError", "unknown-target",
                                      "streamTarget: this viewer is not owned by session disp:1. Reconnect and send "
                                      "streamTarget again.",
                                      {}, {}}));
    EXPECT_FALSE(router->session("disp:2"));
}

TEST_F(AmbervaleMediaSessionRouterTests, ASessionCeilingDuringStreamTargetIsSentAndToldTwice) {
    auto small = std::make_shared<AmbervaleMediaSessionRouter>(io.get_executor(), clock, [this] {
        made.push_back(std::make_shared<FakeMediaStreamEngine>());
        return made.back();
    }, 1);
    std::vector<std::string> told;
    small->setOnRefusal([&](const AmbervaleStreamRefusal& refusal) { told.push_back(refusal.code); });
    small->installFallback("default", fallback, fallback->currentTarget());
    auto viewer = std::make_shared<RecordingViewerConnection>();
    small->attachViewer(viewer);
    fallback->targetRequest(viewer, "disp:2");
    settle();
    EXPECT_EQ(lastSentRefusal(*viewer).code, "session-ceiling");
    EXPECT_EQ(told, (std::vector<std::string>{"session-ceiling", "session-ceiling"}));
    EXPECT_FALSE(viewer->cancelled);
}

TEST_F(AmbervaleMediaSessionRouterTests, AfterStopAllNewViewersAreDroppedUntilTheFallbackReturns) {
    const auto viewer = watching("disp:1");
    router->stopAll();
    EXPECT_EQ(router->sessionCount(), 0u);
    EXPECT_EQ(made[0]->stops, 1);
    EXPECT_EQ(router->defaultEngine(), fallback) << "the fallback still answers";
    const auto dropped = connect();
    EXPECT_TRUE(dropped->cancelled);
    EXPECT_TRUE(log.contains("media viewer dropped: no capture session available"));
    router->installFallback("default", fallback, fallback->currentTarget());
    EXPECT_FALSE(connect()->cancelled);
}

TEST_F(AmbervaleMediaSessionRouterTests, ResetToFallbackRebuildsTheDefaultSession) {
    const auto viewer = watching("sim:abc");
    makeDefault(AmbervaleStreamTarget::simulator("abc"));
    router->stopAll();
    router->resetDefaultToFallback();
    EXPECT_EQ(router->defaultKey(), "default");
    EXPECT_TRUE(router->defaultIsFallback());
    EXPECT_EQ(router->session("default")->target, fallback->currentTarget());
    EXPECT_TRUE(log.contains("media session default reset to fallback (was sim:abc, sessions=1)"));

    const auto other = watching("disp:2");
    makeDefault(AmbervaleStreamTarget::display(2));
    router->resetDefaultToFallback();
    EXPECT_EQ(router->defaultKey(), "default");
    EXPECT_TRUE(router->session("disp:2")) << "the previous default is not retired here";
}

TEST_F(AmbervaleMediaSessionRouterTests, EngineHooksAnswerForTheRouterAndForwardItsCallbacks) {
    const auto viewer = connect();
    EXPECT_EQ(fallback->capacity(), (std::pair<std::int64_t, std::int64_t>{1, 5}));
    std::vector<std::string> permissions;
    router->setOnPermissionChange([&](bool granted, const std::string& message) {
        permissions.push_back((granted ? "yes " : "no ") + message);
    });
    fallback->onPermissionChange(false, "denied");
    EXPECT_EQ(permissions, std::vector<std::string>{"no denied"});
    std::string relayed;
    router->setForeignInputHandler([&](const AmbervaleTouchEvent& event, const IMediaStreamEngine::Viewer&,
                                       const std::string& udid) { relayed = event.type + " " + udid; });
    ASSERT_TRUE(fallback->foreignInput);
    AmbervaleTouchEvent tap;
    tap.type = "tap";
    fallback->foreignInput(tap, viewer, "other");
    EXPECT_EQ(relayed, "tap other");
    router.reset();
    EXPECT_EQ(fallback->capacity(), (std::pair<std::int64_t, std::int64_t>{0, 5})) << "router gone";
}

TEST_F(AmbervaleMediaSessionRouterTests, ATargetTheEngineCannotShowIsLoggedAndTheSessionStays) {
    auto refusing = std::make_shared<FakeMediaStreamEngine>();
    refusing->refuseTargets = true;
    router = std::make_shared<AmbervaleMediaSessionRouter>(io.get_executor(), clock, [refusing] { return refusing; });
    router->installFallback("default", fallback, fallback->currentTarget());
    EXPECT_EQ(makeDefault(AmbervaleStreamTarget::display(9)).key, "disp:9");
    EXPECT_TRUE(log.contains("media session target failed kind=display: displayID out of range"));
    EXPECT_EQ(router->defaultKey(), "disp:9");
}

TEST(SortMediaSessionsDefaultFirst, PutsTheDefaultFirstAndTheRestInTextOrder) {
    std::vector<MediaSessionRef> sessions;
    for (const char* key : {"win:3", "sim:a", "default", "disp:10", "disp:2"}) {
        MediaSessionRef session;
        session.key = key;
        sessions.push_back(session);
    }
    sortMediaSessionsDefaultFirst(sessions, "sim:a");
    std::vector<std::string> keys;
    for (const auto& session : sessions) keys.push_back(session.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"sim:a", "default", "disp:10", "disp:2", "win:3"}));
}

}  // namespace
}  // namespace velto
