#include "ViewerEngineFixture.hpp"

namespace velto {
namespace {

using test::controlMessage;
using test::FakeViewerConnection;
using test::jpegImage;

class SimulatorStreamEngineViewers : public test::ViewerEngineTest {};

TEST_F(SimulatorStreamEngineViewers, ASixthViewerIsRefusedAtTheCeilingAndClosedOnceTheRefusalIsSent) {
    std::vector<std::shared_ptr<FakeViewerConnection>> admitted;
    for (int i = 0; i < 5; ++i) admitted.push_back(attach());
    auto sixth = std::make_shared<FakeViewerConnection>();
    EXPECT_FALSE(onActor([&] { return engine_->attachViewer(sixth); }));

    const auto sent = sixth->jsonSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Json::parse(R"({"type":"streamError","code":"viewer-ceiling","limit":5,"active":5,
        "message":"This Mac Ambervale is already streaming to 5 viewers on session default (limit 5). Retry when a viewer leaves, or ask the host to raise the viewer ceiling. Nothing else was changed."})"));
    EXPECT_FALSE(sixth->cancelled);
    EXPECT_EQ(sixth->starts, 0);
    completeSend(sixth);
    EXPECT_TRUE(sixth->cancelled);
    EXPECT_EQ(onActor([&] { return test::StreamEnginePeer::viewers(*engine_).viewers.size(); }), 5u);
    EXPECT_EQ(count("media viewer refused (viewer-ceiling 5/5 session=default)"), 1u);
}

TEST_F(SimulatorStreamEngineViewers, TheRouterCeilingDecidesWhenItIsGiven) {
    onActor([&] { engine_->setCapacityProvider([] { return std::pair<std::int64_t, std::int64_t>{2, 2}; }); });
    auto viewer = std::make_shared<FakeViewerConnection>();
    EXPECT_FALSE(onActor([&] { return engine_->attachViewer(viewer); }));
    EXPECT_EQ(viewer->jsonSent().at(0).at("active"), 2);
}

TEST_F(SimulatorStreamEngineViewers, AdmissionStartsReadingSendsTheLastPictureAndReportsTheCount) {
    std::vector<std::int64_t> counts;
    onActor([&] {
        test::StreamEnginePeer::encoder(*engine_).lastJPEG = jpegImage(7);
        engine_->setOnViewerCountChange([&](std::int64_t n) { counts.push_back(n); });
    });
    auto viewer = attach();
    EXPECT_EQ(viewer->starts, 1);
    EXPECT_TRUE(viewer->hasHandlers());
    EXPECT_EQ(viewer->framesSent(), std::vector<Bytes>{jpegImage(7)});
    EXPECT_EQ(counts, std::vector<std::int64_t>{1});
    EXPECT_EQ(count("media viewer attached (n=1 session=default limit=5)"), 1u);
}

TEST_F(SimulatorStreamEngineViewers, TheFirstViewerOfAnAdaptiveEngineMovesItToBalanced) {
    attach();
    EXPECT_EQ(onActor([&] { return test::StreamEnginePeer::tiers(*engine_).perfTier; }), StreamPerfTier::balanced);
    EXPECT_EQ(count("stream tier performance → balanced (viewer attach) q=0.38 edge=1080 fps=24"), 1u);
    attach();
    EXPECT_EQ(count("→ balanced"), 1u);
}

TEST_F(SimulatorStreamEngineViewers, DetachingAViewerTheEngineDoesNotHoldDoesNothing) {
    int calls = 0;
    onActor([&] { engine_->setOnViewerCountChange([&](std::int64_t) { ++calls; }); });
    FakeViewerConnection stranger;
    onActor([&] { engine_->detachViewer(&stranger, true); });
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(stranger.cancelled);
    EXPECT_EQ(count("media viewer detached"), 0u);
}

TEST_F(SimulatorStreamEngineViewers, HelloAndPingSubscribeToStatusAndResendTheNewestFrame) {
    for (const std::string type : {"streamHello", "streamPing"}) {
        engine_ = makeEngine();
        auto viewer = attach();
        onActor([&] { test::StreamEnginePeer::encoder(*engine_).lastJPEG = jpegImage(3); });
        receive(viewer, controlMessage(type));
        drain(viewer);
        const auto statuses = viewer->jsonSent();
        ASSERT_EQ(statuses.size(), 1u) << type;
        EXPECT_EQ(statuses[0].at("type"), "streamStatus");
        for (const char* key : {"tier", "locked", "fps", "targetFPS", "dropPercent", "maxEdge", "targetKind"}) {
            EXPECT_TRUE(statuses[0].contains(key)) << key;
        }
        EXPECT_EQ(viewer->framesSent(), std::vector<Bytes>{jpegImage(3)}) << type;
        EXPECT_TRUE(onActor([&] { return test::StreamEnginePeer::viewers(*engine_).statusViewers.count(viewer.get()) == 1; }));
    }
}

TEST_F(SimulatorStreamEngineViewers, CapabilitiesAndCodecTurnH264OnAndOff) {
    struct Case {
        std::string type;
        std::optional<std::string> text;
        bool h264;
    };
    const std::vector<Case> cases = {
        {"streamCaps", " H264 , jpeg", true}, {"streamCaps", "jpeg", false}, {"streamCaps", std::nullopt, false},
        {"streamCaps", "vp8,,h264", true},    {"streamCodec", "h264", true}, {"streamCodec", "JPEG\n", false},
    };
    auto viewer = attach();
    for (const Case& c : cases) {
        onActor([&] { test::StreamEnginePeer::viewers(*engine_).h264Viewers.clear(); });
        if (!c.h264) onActor([&] { test::StreamEnginePeer::viewers(*engine_).h264Viewers.insert(viewer.get()); });
        receive(viewer, controlMessage(c.type, c.text));
        EXPECT_EQ(onActor([&] { return engine_->isH264Viewer(viewer.get()); }), c.h264)
            << c.type << " " << c.text.value_or("<none>");
    }
    EXPECT_FALSE(viewer->cancelled);
}

TEST_F(SimulatorStreamEngineViewers, RefusedControlMessagesNameWhatWasWrongAndCloseTheViewer) {
    struct Case {
        AmbervaleTouchEvent message;
        std::string code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {controlMessage("streamCodec", " VP8 "), "needs-prefs",
         R"(streamCodec: unsupported codec "vp8". Supported: h264, jpeg. Nothing was changed.)"},
        {controlMessage("streamTarget", "sim:"), "unknown-target",
         R"(streamTarget: "sim:" is not a valid target key. Expected default, sim:<udid>, win:<id> or disp:<id>. Still streaming session default.)"},
        {controlMessage("streamTarget", "win:0"), "unknown-target",
         R"(streamTarget: "win:0" is not a valid target key. Expected default, sim:<udid>, win:<id> or disp:<id>. Still streaming session default.)"},
        {controlMessage("streamPrefs", "Ultra"), "needs-prefs",
         R"(streamPrefs: unknown tier "ultra". Accepted: auto, quality, balanced, performance (aliases high/medium/low/perf). The tier in force was not changed.)"},
    };
    for (const Case& c : cases) {
        auto viewer = attach();
        receive(viewer, c.message);
        drain(viewer);
        const auto sent = viewer->jsonSent();
        ASSERT_EQ(sent.size(), 1u) << c.text;
        EXPECT_EQ(sent[0], (Json{{"type", "streamError"}, {"code", c.code}, {"message", c.text}}));
        EXPECT_TRUE(viewer->cancelled) << c.text;
    }
}

TEST_F(SimulatorStreamEngineViewers, AValidTargetKeyGoesToTheRouterNormalised) {
    std::vector<std::string> requested;
    onActor([&] {
        engine_->setTargetRequestHandler(
            [&](SimulatorStreamEngine::ViewerKey, const std::string& key) { requested.push_back(key); });
    });
    auto viewer = attach();
    receive(viewer, controlMessage("streamTarget", "  SIM:ABC "));
    receive(viewer, controlMessage("streamTarget", "disp:2"));
    EXPECT_EQ(requested, (std::vector<std::string>{"sim:abc", "disp:2"}));
    EXPECT_FALSE(viewer->cancelled);
}

TEST_F(SimulatorStreamEngineViewers, ATypeThatDiffersOnlyInCaseIsInputNotControl) {
    auto viewer = attach();
    // Queued for the input side within the same turn; its drain runs later.
    const auto queued = onActor([&] {
        viewer->receive(controlMessage("StreamHello"));
        return test::StreamEnginePeer::input(*engine_).inputQueue.size();
    });
    EXPECT_EQ(queued, 1u);
    EXPECT_TRUE(viewer->jsonSent().empty());
}

TEST_F(SimulatorStreamEngineViewers, TheEndOfReadingDetachesTheViewerAndAnErrorIsLogged) {
    auto quiet = attach();
    auto broken = attach();
    onActor([&] { quiet->endReading(std::nullopt); });
    onActor([&] { broken->endReading("message of 2097152 bytes exceeds 1048576"); });
    EXPECT_TRUE(quiet->cancelled);
    EXPECT_TRUE(broken->cancelled);
    EXPECT_EQ(onActor([&] { return test::StreamEnginePeer::viewers(*engine_).viewers.size(); }), 0u);
    EXPECT_EQ(count("media viewer rx: "), 1u);
    EXPECT_EQ(count("media viewer rx: message of 2097152 bytes exceeds 1048576"), 1u);
}

TEST_F(SimulatorStreamEngineViewers, AMovedViewerIsReadByTheEngineThatHoldsItNow) {
    auto other = makeEngine();
    onActor([&] { other->setSessionLabel("disp:2"); });
    auto viewer = attach();
    onActor([&] { engine_->markStatusViewer(viewer.get()); });
    drain(viewer);
    const auto negotiation = onActor([&] { return engine_->viewerNegotiation(viewer.get()); });
    EXPECT_EQ(negotiation, (SimulatorStreamEngine::ViewerNegotiation{false, true}));

    // As the router moves it: leave without closing, join the other engine.
    onActor([&] {
        engine_->detachViewer(viewer.get(), false);
        EXPECT_TRUE(other->attachViewer(viewer));
        other->restoreViewerModes(negotiation, viewer.get());
    });
    EXPECT_FALSE(viewer->cancelled);
    drain(viewer);
    viewer->sent.clear();

    receive(viewer, controlMessage("streamHello"));
    drain(viewer);
    const auto statuses = viewer->jsonSent();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].at("sessionKey"), "disp:2");
    EXPECT_FALSE(onActor([&] { return engine_->hasViewer(viewer.get()); }));
}

TEST_F(SimulatorStreamEngineViewers, AFailedConnectionIsLoggedAndDetachedACancelledOneQuietly) {
    auto failed = attach();
    auto cancelled = attach();
    onActor([&] {
        engine_->viewerStateChanged(failed.get(), IMediaViewerConnection::State::failed, "reset by peer");
        engine_->viewerStateChanged(cancelled.get(), IMediaViewerConnection::State::cancelled, "");
    });
    EXPECT_EQ(onActor([&] { return test::StreamEnginePeer::viewers(*engine_).viewers.size(); }), 0u);
    EXPECT_EQ(count("media viewer failed: reset by peer"), 1u);
    EXPECT_EQ(count("media viewer failed"), 1u);
}

// An engine pointed at a window or display in place (an automation's step)
// refuses the viewers that may watch simulators only, before it captures
// the desktop, and keeps the others.
TEST_F(SimulatorStreamEngineViewers, AViewerThatMayNotWatchTheDesktopIsRefusedWhenTheEngineTurnsToIt) {
    auto member = attach();
    onActor([&] { member->watchesDesktop = false; });
    auto admin = attach();
    auto pointAt = [&](AmbervaleStreamTarget target) {
        actor_.run([&]() -> boost::asio::awaitable<void> { co_await engine_->setTarget(target); });
        actor_.call([] {});
    };
    pointAt(AmbervaleStreamTarget::simulator("U-1", "iPhone"));
    EXPECT_TRUE(onActor([&] { return member->jsonSent().empty(); })) << "a simulator is the member's to watch";

    pointAt(AmbervaleStreamTarget::display(7));
    const auto refusals = onActor([&] { return member->jsonSent(); });
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0], Json::parse(R"({"type":"streamError","code":"unauthenticated",
        "message":"The sign-in of this address does not reach session default now that it shows a display."})"));
    EXPECT_TRUE(onActor([&] { return member->framesSent().empty(); }));
    drain(member);
    EXPECT_TRUE(member->cancelled) << "closed once the refusal is sent";
    EXPECT_TRUE(onActor([&] { return admin->jsonSent().empty() && !admin->cancelled; }));
    EXPECT_EQ(count("media viewer refused (unauthenticated display session=default)"), 1u);
}

}  // namespace
}  // namespace velto

namespace velto {
namespace {

AmbervaleTouchEvent queuedPointerEvent(const std::string& type, double x) {
    AmbervaleTouchEvent event;
    event.type = type;
    event.x = x;
    event.y = 0.5;
    return event;
}

// A flood from one viewer waits in bounded room: moves coalesce to the
// newest, other events beyond the bound are dropped and counted in the
// status, and what a viewer left waiting goes with it.
TEST_F(SimulatorStreamEngineViewers, ViewerInputWaitsInBoundedRoomAndLeavesWithItsViewer) {
    auto flooder = attach();
    auto other = attach();
    const auto queued = onActor([&] {
        for (int n = 0; n < 1000; ++n) flooder->receive(queuedPointerEvent("move", n / 1000.0));
        other->receive(queuedPointerEvent("tap", 0.5));
        for (int n = 0; n < 1000; ++n) flooder->receive(queuedPointerEvent("tap", 0.25));
        return std::vector<std::string>{test::StreamEnginePeer::input(*engine_).inputQueue[0].event.type, test::StreamEnginePeer::input(*engine_).inputQueue[1].event.type,
                                        std::to_string(test::StreamEnginePeer::input(*engine_).inputQueue.size()),
                                        std::to_string(test::StreamEnginePeer::input(*engine_).droppedInputEvents),
                                        std::to_string(test::StreamEnginePeer::input(*engine_).inputQueue[0].event.x)};
    });
    EXPECT_EQ(queued[0], "move");
    EXPECT_EQ(queued[1], "tap");
    EXPECT_EQ(queued[2], std::to_string(ViewerInputQueue::kMaxQueuedInput));
    EXPECT_EQ(queued[3], std::to_string(1000 - (ViewerInputQueue::kMaxQueuedInput - 2)));
    EXPECT_EQ(queued[4], std::to_string(0.999)) << "the waiting move is the newest";

    const auto left = onActor([&] {
        test::StreamEnginePeer::viewers(*engine_).statusViewers.insert(other.get());
        engine_->sendStreamStatus(other.get());
        engine_->detachViewer(flooder.get(), true);
        return test::StreamEnginePeer::input(*engine_).inputQueue.size();
    });
    EXPECT_LE(left, 2u) << "the other viewer's tap (and the event under way) stay, the flood goes";
    const auto statuses = other->jsonSent();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back()["droppedInputEvents"], 1000 - (ViewerInputQueue::kMaxQueuedInput - 2));
}

}  // namespace
}  // namespace velto
