#include "ViewerEngineFixture.hpp"

#include "protocol/wire/AmbervaleMediaFrame.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::accessUnit;
using test::controlMessage;
using test::FakeViewerConnection;
using test::jpegImage;

class SimulatorStreamEngineDelivery : public test::ViewerEngineTest {
protected:
    void frame(std::optional<Bytes> jpeg, std::optional<Bytes> h264) {
        onActor([&] {
            SimulatorFrameEncoder::Result result;
            result.jpeg = std::move(jpeg);
            result.h264 = std::move(h264);
            result.width = 64;
            result.height = 48;
            engine_->finishEncode(std::move(result));
        });
    }
    std::int64_t dropped() { return onActor([&] { return test::StreamEnginePeer::tiers(*engine_).framesDroppedInWindow; }); }
    bool forcing() { return onActor([&] { return test::StreamEnginePeer::encoder(*engine_).h264Encoder.forceKeyframeNext(); }); }
    void clearForce() { onActor([&] { test::StreamEnginePeer::encoder(*engine_).h264Encoder.setForceKeyframeNext(false); }); }
    AmbervaleViewerStats stats(const std::shared_ptr<FakeViewerConnection>& viewer) {
        return onActor([&] { return test::StreamEnginePeer::viewers(*engine_).viewerStats.at(viewer.get()); });
    }

    // An H.264 viewer that has started decoding: it joined with no cached
    // IDR and was served the next one.
    std::shared_ptr<FakeViewerConnection> decodingH264Viewer() {
        auto viewer = attach();
        receive(viewer, controlMessage("streamCaps", "h264"));
        frame(std::nullopt, accessUnit(true, 0));
        drain(viewer);
        viewer->sent.clear();
        clearForce();
        onActor([&] { engine_->resetPerfWindow(); });
        return viewer;
    }

    static Bytes tagged(const Bytes& h264) { return AmbervaleMediaFrame::tag(h264); }
};

TEST_F(SimulatorStreamEngineDelivery, OnlyTheNewestFrameWaitsBehindASendAndEachParkingCounts) {
    auto viewer = attach();
    for (std::uint8_t i = 0; i < 4; ++i) frame(jpegImage(i), std::nullopt);
    EXPECT_EQ(viewer->sendsInFlight(), 1u);
    drain(viewer);
    EXPECT_EQ(viewer->framesSent(), (std::vector<Bytes>{jpegImage(0), jpegImage(3)}));
    EXPECT_EQ(dropped(), 4);
    EXPECT_EQ(stats(viewer).dropped, 4);
    EXPECT_EQ(onActor([&] { return test::StreamEnginePeer::tiers(*engine_).framesSentInWindow; }), 2);
}

TEST_F(SimulatorStreamEngineDelivery, AParkedStatusGoesBeforeAParkedFrameWhichIsNotCountedTwice) {
    auto viewer = attach();
    onActor([&] { test::StreamEnginePeer::viewers(*engine_).statusViewers.insert(viewer.get()); });
    frame(jpegImage(0), std::nullopt);
    frame(jpegImage(1), std::nullopt);
    onActor([&] { engine_->sendStreamStatus(viewer.get()); });
    drain(viewer);
    ASSERT_EQ(viewer->sent.size(), 3u);
    EXPECT_EQ(viewer->sent[0], jpegImage(0));
    EXPECT_EQ(viewer->sent[1].at(0), '{');
    EXPECT_EQ(viewer->sent[2], jpegImage(1));
    EXPECT_EQ(dropped(), 1);
}

TEST_F(SimulatorStreamEngineDelivery, AFrameWithoutAnAccessUnitReachesH264ViewersAsJPEG) {
    auto jpegViewer = attach();
    auto h264Viewer = decodingH264Viewer();
    frame(jpegImage(5), std::nullopt);
    drain(jpegViewer);
    drain(h264Viewer);
    EXPECT_EQ(h264Viewer->framesSent(), std::vector<Bytes>{jpegImage(5)});
    EXPECT_EQ(jpegViewer->framesSent(), std::vector<Bytes>{jpegImage(5)});
}

TEST_F(SimulatorStreamEngineDelivery, KeyframeWaitIsRoundedToTheNearestMillisecond) {
    struct Case {
        Clock::Duration waited;
        std::int64_t milliseconds;
    };
    for (const Case& c : {Case{120400us, 120}, Case{120600us, 121}, Case{500us, 1}, Case{0us, 0}}) {
        engine_ = makeEngine();
        auto viewer = attach();
        receive(viewer, controlMessage("streamCaps", "h264"));
        frame(std::nullopt, accessUnit(true));
        clock_.advance(c.waited);
        drain(viewer);
        const auto after = stats(viewer);
        EXPECT_TRUE(after.hasKeyframe);
        EXPECT_EQ(after.keyframeWaitMs, c.milliseconds);
    }
}

TEST_F(SimulatorStreamEngineDelivery, AKeyframeServedToAWaitingViewerIsNotSentAgainByThatFramesFanOut) {
    auto watching = decodingH264Viewer();
    auto joining = attach();
    receive(joining, controlMessage("streamCaps", "h264"));
    EXPECT_TRUE(onActor([&] { return test::StreamEnginePeer::viewers(*engine_).pendingKeyframeViewers.count(joining.get()) == 1; }));
    frame(std::nullopt, accessUnit(true, 9));
    drain(joining);
    drain(watching);
    EXPECT_EQ(joining->framesSent(), std::vector<Bytes>{tagged(accessUnit(true, 9))});
    EXPECT_EQ(watching->framesSent(), std::vector<Bytes>{tagged(accessUnit(true, 9))});
    EXPECT_EQ(dropped(), 0);
    EXPECT_TRUE(stats(joining).hasKeyframe);
}

TEST_F(SimulatorStreamEngineDelivery, AJoiningH264ViewerTakesOnlyIDRsUntilAFreshOneReachesIt) {
    auto viewer = attach();
    receive(viewer, controlMessage("streamCaps", "h264"));
    // Still waiting: P-frames are skipped, counted as dropped, and each one
    // asks again for a keyframe.
    for (std::uint8_t i = 1; i <= 2; ++i) {
        clearForce();
        frame(std::nullopt, accessUnit(false, i));
        EXPECT_TRUE(forcing());
    }
    EXPECT_TRUE(viewer->sent.empty());
    EXPECT_EQ(dropped(), 2);
    frame(std::nullopt, accessUnit(true, 3));
    drain(viewer);
    frame(std::nullopt, accessUnit(false, 4));
    drain(viewer);
    EXPECT_EQ(viewer->framesSent(),
              (std::vector<Bytes>{tagged(accessUnit(true, 3)), tagged(accessUnit(false, 4))}));
}

TEST_F(SimulatorStreamEngineDelivery, ACachedIDRAtJoinIsSentButTheViewerStillWaitsForAFreshOne) {
    // A real encoder's first frame leaves the cached IDR behind.
    std::vector<std::uint8_t> planes(64 * 48 * 3 / 2, 128);
    const SimulatorStreamH264Encoder::Picture picture{
        planes.data(), planes.data() + 64 * 48, planes.data() + 64 * 48 + 32 * 24, 64, 32, 32, 64, 48};
    const auto cached = onActor([&] {
        test::StreamEnginePeer::encoder(*engine_).h264Encoder.encodeFrame(picture, true);
        return test::StreamEnginePeer::encoder(*engine_).h264Encoder.lastIDRAccessUnit();
    });
    ASSERT_TRUE(cached);
    clearForce();

    auto viewer = attach();
    receive(viewer, controlMessage("streamCaps", "h264"));
    EXPECT_TRUE(forcing());
    frame(std::nullopt, accessUnit(false, 1));
    drain(viewer);
    EXPECT_EQ(viewer->framesSent(), std::vector<Bytes>{tagged(*cached)});
    EXPECT_TRUE(stats(viewer).hasKeyframe);

    // Asking again: no second log line, the cached IDR again, forced again.
    clearForce();
    receive(viewer, controlMessage("streamCaps", "h264"));
    drain(viewer);
    EXPECT_TRUE(forcing());
    EXPECT_EQ(viewer->framesSent().size(), 2u);
    EXPECT_EQ(count("media viewer caps h264"), 1u);

    frame(std::nullopt, accessUnit(true, 2));
    frame(std::nullopt, accessUnit(false, 3));
    drain(viewer);
    EXPECT_EQ(viewer->framesSent().back(), tagged(accessUnit(false, 3)));
}

TEST_F(SimulatorStreamEngineDelivery, AnAccessUnitLostBehindASlowSendStartsAResync) {
    auto viewer = decodingH264Viewer();
    frame(std::nullopt, accessUnit(false, 1));  // in flight
    frame(std::nullopt, accessUnit(false, 2));  // parked
    EXPECT_FALSE(forcing());
    frame(std::nullopt, accessUnit(false, 3));  // 2 is lost, and 3 builds on it
    EXPECT_TRUE(forcing());
    drain(viewer);
    frame(std::nullopt, accessUnit(false, 4));  // skipped until an IDR
    frame(std::nullopt, accessUnit(true, 5));
    drain(viewer);
    frame(std::nullopt, accessUnit(false, 6));
    drain(viewer);
    EXPECT_EQ(viewer->framesSent(), (std::vector<Bytes>{tagged(accessUnit(false, 1)), tagged(accessUnit(true, 5)),
                                                        tagged(accessUnit(false, 6))}));
    EXPECT_EQ(dropped(), 3);
}

TEST_F(SimulatorStreamEngineDelivery, AStalledViewerWithAFreshIDRParkedForcesNoFurtherKeyframes) {
    auto viewer = decodingH264Viewer();
    frame(std::nullopt, accessUnit(false, 1));  // in flight, and it stays so
    frame(std::nullopt, accessUnit(false, 2));  // parked
    frame(std::nullopt, accessUnit(false, 3));  // 2 is lost: a resync starts
    ASSERT_TRUE(forcing());
    clearForce();
    frame(std::nullopt, accessUnit(true, 4));  // the forced IDR waits behind the send
    for (std::uint8_t i = 5; i <= 7; ++i) {
        frame(std::nullopt, accessUnit(false, i));
        EXPECT_FALSE(forcing()) << "access unit " << int{i} << " would make the next frame an IDR for everyone";
    }
    drain(viewer);
    frame(std::nullopt, accessUnit(false, 8));
    drain(viewer);
    EXPECT_EQ(viewer->framesSent(), (std::vector<Bytes>{tagged(accessUnit(false, 1)), tagged(accessUnit(true, 4)),
                                                        tagged(accessUnit(false, 8))}));
}

TEST_F(SimulatorStreamEngineDelivery, AFailedSendDetachesOnlyThatViewer) {
    auto failing = attach();
    auto healthy = attach();
    frame(jpegImage(1), std::nullopt);
    completeSend(failing, "Broken pipe");
    drain(healthy);
    frame(jpegImage(2), std::nullopt);
    drain(healthy);
    EXPECT_TRUE(failing->cancelled);
    EXPECT_FALSE(onActor([&] { return engine_->hasViewer(failing.get()); }));
    EXPECT_EQ(healthy->framesSent(), (std::vector<Bytes>{jpegImage(1), jpegImage(2)}));
    EXPECT_EQ(count("media send failed: Broken pipe"), 1u);
}

TEST_F(SimulatorStreamEngineDelivery, TurningH264OffSendsJPEGFromTheNextFrameAndKeepsTheStats) {
    auto viewer = decodingH264Viewer();
    frame(jpegImage(1), accessUnit(false, 1));
    drain(viewer);
    receive(viewer, controlMessage("streamCodec", "jpeg"));
    frame(jpegImage(2), accessUnit(false, 2));
    drain(viewer);
    EXPECT_EQ(viewer->framesSent(), (std::vector<Bytes>{tagged(accessUnit(false, 1)), jpegImage(2)}));
    EXPECT_TRUE(stats(viewer).hasKeyframe);
}

}  // namespace
}  // namespace velto
