#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/media/StreamPerfTier.hpp"
#include "MacAmbervaleKit/media/StreamViewerHealth.hpp"

namespace velto {

namespace test {
struct StreamEnginePeer;
}

// The tier a capture session streams at and the second of delivery it is
// judged by: frames sent, dropped and captured, each viewer's own reports,
// and the clean seconds that earn a step up. It decides; the engine applies
// a decision (restarting capture, telling viewers). Main actor only.
class AdaptiveStreamTier {
public:
    using TimePoint = Clock::TimePoint;
    using ViewerKey = StreamViewerHealth::Key;

    // A time long before any the clock gives, for "never changed".
    static constexpr TimePoint kDistantPast = TimePoint(Clock::Duration::min() / 2);
    static constexpr auto kTierHold = std::chrono::seconds(4);

    // What one tick decided: the tier to step to, and why.
    struct Step {
        StreamPerfTier tier;
        std::string reason;
    };

    StreamPerfTier tier() const { return perfTier_; }
    std::optional<StreamPerfTier> lockedTier() const { return lockedPerfTier_; }
    // The pinned tier when a viewer pinned one, else the adaptive one.
    StreamPerfTier inForce() const { return lockedPerfTier_.value_or(perfTier_); }

    // The counts of the running second.
    void countCaptured() { ++captureFramesInWindow_; }
    void countSent(ViewerKey viewer);
    void countDropped() { ++framesDroppedInWindow_; }
    void recordReport(ViewerKey viewer, double reportedFPS);
    void forget(ViewerKey viewer) { viewerHealth_.forget(viewer); }
    // Starts the second over, as when a viewer joins or pins a tier.
    void resetWindow();

    // Ends the second: its measures become the last second's, and when
    // judging applies (someone watches, nothing is pinned) the step the
    // delivery earned, if any.
    std::optional<Step> tick(bool anyViewer, TimePoint now);
    // Moves to a tier (possibly the same one); answers the tier before.
    StreamPerfTier change(StreamPerfTier tier, TimePoint now);
    // Pins a tier, or with none goes back to adapting, free of the hold.
    void pin(std::optional<StreamPerfTier> tier);

    // The last second's measures.
    std::int64_t measuredFPS() const { return lastMeasuredFPS_; }
    std::int64_t dropPercent() const { return lastDropPercent_; }
    std::int64_t captureFPS() const { return captureFPS_; }
    std::int64_t deliveredLastSecond(ViewerKey viewer) const;

private:
    friend struct test::StreamEnginePeer;

    StreamPerfTier perfTier_ = StreamPerfTier::performance;
    TimePoint lastTierChangeAt_ = kDistantPast;
    std::optional<StreamPerfTier> lockedPerfTier_;
    std::int64_t framesSentInWindow_ = 0;
    std::int64_t framesDroppedInWindow_ = 0;
    std::int64_t captureFramesInWindow_ = 0;
    std::int64_t lastMeasuredFPS_ = 0;
    std::int64_t lastDropPercent_ = 0;
    std::int64_t captureFPS_ = 0;
    std::int64_t healthySeconds_ = 0;
    StreamViewerHealth viewerHealth_;
};

}  // namespace velto
