#pragma once

#include "MacAmbervaleKit/media/SimulatorStreamEngine.hpp"

namespace velto::test {

// The state an engine's parts keep to themselves, opened for tests that put
// a part in a given state (a tier held since a given time, a second's
// counts) or read what a step left there. Each accessor answers references
// into one part, named as the part's fields are.
struct StreamEnginePeer {
    struct Tiers {
        StreamPerfTier& perfTier;
        Clock::TimePoint& lastTierChangeAt;
        std::optional<StreamPerfTier>& lockedPerfTier;
        std::int64_t& framesSentInWindow;
        std::int64_t& framesDroppedInWindow;
        std::int64_t& captureFramesInWindow;
        std::int64_t& lastMeasuredFPS;
        std::int64_t& lastDropPercent;
        std::int64_t& healthySeconds;
        StreamViewerHealth& viewerHealth;
    };
    static Tiers tiers(SimulatorStreamEngine& engine) {
        AdaptiveStreamTier& t = engine.tiers_;
        return Tiers{t.perfTier_,          t.lastTierChangeAt_,      t.lockedPerfTier_,
                     t.framesSentInWindow_, t.framesDroppedInWindow_, t.captureFramesInWindow_,
                     t.lastMeasuredFPS_,    t.lastDropPercent_,       t.healthySeconds_,
                     t.viewerHealth_};
    }
    struct Encoder {
        std::int64_t& frameWidth;
        std::int64_t& frameHeight;
        std::optional<Bytes>& lastJPEG;
        std::optional<Bytes>& lastH264;
        SimulatorStreamH264Encoder& h264Encoder;
        bool& encodeBusy;
        std::optional<ScreenCaptureSample>& pendingSampleBuffer;
    };
    static Encoder encoder(SimulatorStreamEngine& engine) {
        StreamEncoder& e = engine.encoder_;
        return Encoder{e.frameWidth_, e.frameHeight_,    e.lastJPEG_,     e.lastH264_,
                       *e.h264Encoder_, e.busy_, e.pendingSample_};
    }
    struct Capture {
        std::unique_ptr<IScreenCaptureStream>& scStream;
        bool& isStartingStream;
        std::optional<SimulatorStreamEngine::StreamRestart>& pendingStreamRestart;
        bool& capturePermissionBlocked;
        std::optional<std::uint32_t>& cachedWindowID;
        ScreenCaptureRect& cachedBounds;
        std::optional<std::uint32_t>& activeStreamWindowID;
    };
    static Capture capture(SimulatorStreamEngine& engine) {
        StreamCapture& c = engine.capture_;
        return Capture{c.stream_,         c.starting_,     c.pendingRestart_, c.blocked_,
                       c.place_.windowID, c.place_.bounds, c.activeWindowID_};
    }
    struct Viewers {
        std::vector<std::shared_ptr<IMediaViewerConnection>>& viewers;
        std::set<SimulatorStreamEngine::ViewerKey>& h264Viewers;
        std::set<SimulatorStreamEngine::ViewerKey>& statusViewers;
        std::set<SimulatorStreamEngine::ViewerKey>& pendingKeyframeViewers;
        std::map<SimulatorStreamEngine::ViewerKey, AmbervaleViewerStats>& viewerStats;
    };
    static Viewers viewers(SimulatorStreamEngine& engine) {
        StreamViewers& v = engine.viewers_;
        return Viewers{v.viewers_, v.h264_, v.status_, v.keyframeWaiters_, v.stats_};
    }
    // What the engine shows and the device it prefers.
    struct Target {
        AmbervaleStreamTarget& streamTarget;
        bool& macShareTargetPinned;
        std::optional<std::string>& preferredDeviceName;
        std::optional<std::string>& preferredDeviceUDID;
        double& guestScreenWidthPx;
        double& guestScreenHeightPx;
    };
    static Target target(SimulatorStreamEngine& engine) {
        return Target{engine.streamTarget,        engine.macShareTargetPinned, engine.preferredDeviceName,
                      engine.preferredDeviceUDID, engine.guestScreenWidthPx,   engine.guestScreenHeightPx};
    }
    struct Input {
        std::deque<ViewerInputQueue::QueuedInput>& inputQueue;
        std::uint64_t& droppedInputEvents;
        std::int64_t& clickState;
    };
    static Input input(SimulatorStreamEngine& engine) {
        return Input{engine.inputQueue_.queue_, engine.inputQueue_.droppedEvents_, engine.pointer_.clickState_};
    }
};

}  // namespace velto::test
