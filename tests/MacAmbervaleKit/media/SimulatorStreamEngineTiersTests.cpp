#include "ViewerEngineFixture.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::controlMessage;
using test::FakeViewerConnection;

class SimulatorStreamEngineTiers : public test::ViewerEngineTest {
protected:
    // One admitted viewer, then the tier and its last change set as a case
    // needs them.
    std::shared_ptr<FakeViewerConnection> viewerAt(StreamPerfTier tier, Clock::Duration sinceChange) {
        auto viewer = attach();
        onActor([&] {
            test::StreamEnginePeer::tiers(*engine_).perfTier = tier;
            test::StreamEnginePeer::tiers(*engine_).lastTierChangeAt = clock_.now();
        });
        clock_.advance(sinceChange);
        return viewer;
    }
    void tick(std::int64_t sent, std::int64_t dropped) {
        onActor([&] {
            test::StreamEnginePeer::tiers(*engine_).framesSentInWindow = sent;
            test::StreamEnginePeer::tiers(*engine_).framesDroppedInWindow = dropped;
            engine_->perfTick();
        });
    }
    StreamPerfTier tier() { return onActor([&] { return test::StreamEnginePeer::tiers(*engine_).perfTier; }); }
    std::int64_t healthySeconds() { return onActor([&] { return test::StreamEnginePeer::tiers(*engine_).healthySeconds; }); }
};

TEST_F(SimulatorStreamEngineTiers, OneTickJudgesTheLastSecond) {
    struct Case {
        const char* name;
        StreamPerfTier from;
        Clock::Duration sinceChange;
        std::int64_t healthyBefore, sent, dropped;
        StreamPerfTier to;
        std::int64_t healthyAfter;
        std::int64_t dropPercent;
    };
    using T = StreamPerfTier;
    const std::vector<Case> cases = {
        {"a third dropped steps down", T::balanced, 5s, 2, 10, 5, T::performance, 0, 33},
        {"within the hold only resets", T::balanced, 3s, 2, 10, 5, T::balanced, 0, 33},
        {"exactly the hold steps down", T::quality, 4s, 0, 10, 5, T::balanced, 0, 33},
        {"the lowest tier stays", T::performance, 9s, 2, 10, 5, T::performance, 0, 33},
        {"the floor is clean", T::performance, 9s, 0, 14, 0, T::performance, 1, 0},
        {"below the floor is not", T::performance, 9s, 3, 13, 0, T::performance, 0, 0},
        {"too few frames are not judged", T::balanced, 9s, 3, 2, 0, T::balanced, 0, 0},
        {"some drops are neither", T::balanced, 9s, 3, 19, 1, T::balanced, 0, 5},
        {"quality keeps counting", T::quality, 9s, 7, 30, 0, T::quality, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine_ = makeEngine();
        viewerAt(c.from, c.sinceChange);
        onActor([&] { test::StreamEnginePeer::tiers(*engine_).healthySeconds = c.healthyBefore; });
        tick(c.sent, c.dropped);
        EXPECT_EQ(tier(), c.to);
        EXPECT_EQ(healthySeconds(), c.healthyAfter);
        EXPECT_EQ(onActor([&] { return test::StreamEnginePeer::tiers(*engine_).lastDropPercent; }), c.dropPercent);
        EXPECT_EQ(onActor([&] { return test::StreamEnginePeer::tiers(*engine_).lastMeasuredFPS; }), c.sent);
    }
    EXPECT_EQ(count("stream tier balanced → performance (drops 33%) q=0.26 edge=800 fps=20"), 1u);
    EXPECT_EQ(count("stream tier quality → balanced (drops 33%)"), 1u);
}

TEST_F(SimulatorStreamEngineTiers, SixCleanSecondsStepUpOnce) {
    viewerAt(StreamPerfTier::balanced, 5s);
    for (int second = 1; second <= 5; ++second) {
        tick(20, 0);
        clock_.advance(1s);
    }
    EXPECT_EQ(tier(), StreamPerfTier::balanced);
    tick(20, 0);
    EXPECT_EQ(tier(), StreamPerfTier::quality);
    EXPECT_EQ(healthySeconds(), 0);
    EXPECT_EQ(count("stream tier balanced → quality (clean 20fps)"), 1u);
}

TEST_F(SimulatorStreamEngineTiers, APinnedTierOrNoViewerLeavesTheTierAlone) {
    viewerAt(StreamPerfTier::balanced, 9s);
    onActor([&] { test::StreamEnginePeer::tiers(*engine_).lockedPerfTier = StreamPerfTier::balanced; });
    tick(10, 10);
    EXPECT_EQ(tier(), StreamPerfTier::balanced);

    auto idle = makeEngine();
    onActor([&] {
        test::StreamEnginePeer::tiers(*idle).perfTier = StreamPerfTier::balanced;
        test::StreamEnginePeer::tiers(*idle).framesDroppedInWindow = 10;
        idle->perfTick();
    });
    EXPECT_EQ(onActor([&] { return test::StreamEnginePeer::tiers(*idle).perfTier; }), StreamPerfTier::balanced);
}

TEST_F(SimulatorStreamEngineTiers, SlowReportsCountOnlyWhenTheViewerWasSentAFairShare) {
    struct Report {
        std::int64_t delivered;
        std::string text;
        std::optional<std::int64_t> slowReports;
    };
    // Target 24 fps at balanced: a fair share is 12 frames.
    const std::vector<Report> reports = {
        {24, "5", 1}, {24, " 5\t", 2}, {24, "15", std::nullopt}, {24, "5", 1}, {11, "0", std::nullopt},
        {24, "5", 1}, {24, "-1", 1}, {24, "abc", 1}, {24, "", 1}, {24, "23.5", std::nullopt},
    };
    auto viewer = viewerAt(StreamPerfTier::balanced, 0s);
    for (const Report& r : reports) {
        onActor([&] { test::StreamEnginePeer::tiers(*engine_).viewerHealth.lastDelivered[viewer.get()] = r.delivered; });
        receive(viewer, controlMessage("streamHealth", r.text));
        const auto slow = onActor([&]() -> std::optional<std::int64_t> {
            const auto found = test::StreamEnginePeer::tiers(*engine_).viewerHealth.slowReports.find(viewer.get());
            if (found == test::StreamEnginePeer::tiers(*engine_).viewerHealth.slowReports.end()) return std::nullopt;
            return found->second;
        });
        EXPECT_EQ(slow, r.slowReports) << r.delivered << " '" << r.text << "'";
    }
}

TEST_F(SimulatorStreamEngineTiers, ThreeSlowReportsStepDownAtTheNextTickAndAreForgotten) {
    auto viewer = viewerAt(StreamPerfTier::balanced, 5s);
    for (int i = 0; i < 3; ++i) {
        onActor([&] { test::StreamEnginePeer::tiers(*engine_).viewerHealth.lastDelivered[viewer.get()] = 24; });
        receive(viewer, controlMessage("streamHealth", "5"));
    }
    tick(24, 0);
    EXPECT_EQ(tier(), StreamPerfTier::performance);
    EXPECT_TRUE(onActor([&] { return test::StreamEnginePeer::tiers(*engine_).viewerHealth.slowReports.empty(); }));
    EXPECT_EQ(count("stream tier balanced → performance (viewer slow)"), 1u);
}

// The viewer of the end-to-end test: pinned to quality, then "auto", then
// each second sent its fair share and reporting that it showed 5 frames.
// The engine's clock, not the machine's speed, says when the tier steps.
TEST_F(SimulatorStreamEngineTiers, AViewerShowingFiveFramesASecondAfterAutoStepsDownAtTheFourthSecond) {
    auto viewer = viewerAt(StreamPerfTier::balanced, 0s);
    receive(viewer, controlMessage("streamPrefs", "quality"));
    receive(viewer, controlMessage("streamPrefs", "auto"));
    std::vector<StreamPerfTier> tiers;
    for (int second = 1; second <= 5; ++second) {
        clock_.advance(1s);
        onActor([&] { test::StreamEnginePeer::tiers(*engine_).viewerHealth.deliveredInWindow[viewer.get()] = 30; });
        tick(30, 0);
        tiers.push_back(tier());
        receive(viewer, controlMessage("streamHealth", "5"));
    }
    using T = StreamPerfTier;
    EXPECT_EQ(tiers, (std::vector<T>{T::quality, T::quality, T::quality, T::balanced, T::balanced}));
    EXPECT_EQ(count("stream tier quality → balanced (viewer slow)"), 1u);
}

TEST_F(SimulatorStreamEngineTiers, PrefsPinATierAndAutoReleasesItWithoutTheHold) {
    auto viewer = viewerAt(StreamPerfTier::balanced, 0s);
    onActor([&] { engine_->markStatusViewer(viewer.get()); });
    drain(viewer);
    receive(viewer, controlMessage("streamPrefs", "  HIGH \n"));
    drain(viewer);
    auto statuses = viewer->jsonSent();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1].at("tier"), "quality");
    EXPECT_EQ(statuses[1].at("locked"), true);
    EXPECT_EQ(statuses[1].at("targetFPS"), 30);
    EXPECT_EQ(statuses[1].at("handshake"), "complete");
    EXPECT_EQ(count("stream tier balanced → quality (ipad-pin)"), 1u);

    receive(viewer, controlMessage("streamPrefs", "auto"));
    EXPECT_EQ(count("stream prefs auto (adaptive from quality)"), 1u);
    tick(10, 10);
    EXPECT_EQ(tier(), StreamPerfTier::balanced);
}

TEST_F(SimulatorStreamEngineTiers, UnknownPrefsWithoutAViewerChangeNothing) {
    onActor([&] { engine_->applyStreamPrefs("ultra", nullptr); });
    EXPECT_FALSE(onActor([&] { return test::StreamEnginePeer::tiers(*engine_).lockedPerfTier.has_value(); }));
    EXPECT_EQ(tier(), StreamPerfTier::performance);
}

TEST_F(SimulatorStreamEngineTiers, TheHandshakeIsPendingForThreeSecondsThenDefaultUnlessPrefsCame) {
    auto viewer = attach();
    auto handshake = [&] { return onActor([&] { return engine_->viewerMetrics(viewer.get()).handshake; }); };
    clock_.advance(2s);
    EXPECT_EQ(handshake(), "pending");
    clock_.advance(1s);
    EXPECT_EQ(handshake(), "default-tier");
    receive(viewer, controlMessage("streamPrefs", "auto"));
    EXPECT_EQ(handshake(), "complete");
}

TEST_F(SimulatorStreamEngineTiers, AStatusCarriesTheTierAndTheViewersLastSecond) {
    auto viewer = attach();
    onActor([&] {
        engine_->setSessionLabel("win:42");
        test::StreamEnginePeer::target(*engine_).streamTarget = AmbervaleStreamTarget::window(42);
        test::StreamEnginePeer::viewers(*engine_).viewerStats[viewer.get()].bytes = 5000;
        test::StreamEnginePeer::viewers(*engine_).viewerStats[viewer.get()].dropped = 2;
        test::StreamEnginePeer::tiers(*engine_).captureFramesInWindow = 21;
    });
    tick(20, 5);
    onActor([&] { engine_->markStatusViewer(viewer.get()); });
    drain(viewer);
    const auto statuses = viewer->jsonSent();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0], Json::parse(R"({"type":"streamStatus","tier":"balanced","locked":false,"fps":20,
        "targetFPS":24,"dropPercent":20,"maxEdge":1080,"targetKind":"window","targetLabel":"Window 42",
        "captureFPS":21,"bytesPerSecond":5000,"droppedFrames":2,"codec":"jpeg","handshake":"pending",
        "sessionKey":"win:42"})"));
}

TEST_F(SimulatorStreamEngineTiers, ASecondWithoutStreamPrefsSubscribesAnH264ViewerAndLogsOnce) {
    auto viewer = attach();
    receive(viewer, controlMessage("streamCaps", "h264"));
    tick(0, 0);
    EXPECT_TRUE(viewer->jsonSent().empty());
    clock_.advance(3s);
    tick(0, 0);
    drain(viewer);
    EXPECT_EQ(viewer->jsonSent().size(), 1u);
    // From now on a status viewer: the tick's own status, and the hint's.
    tick(0, 0);
    drain(viewer);
    EXPECT_EQ(viewer->jsonSent().size(), 3u);
    EXPECT_EQ(count("media viewer h264 without streamPrefs after 3s — serving H.264 on the default tier "
                    "(session=default). Sequence: streamHello → streamCaps{text:\"h264\"} → "
                    "streamPrefs{text:\"quality\"}"),
              1u);
}

}  // namespace
}  // namespace velto
