// Each tick judges the last second's delivery and steps the tier down on
// drops or a viewer that falls behind, up after sustained clean seconds,
// unless a viewer pinned a tier.
#include "MacAmbervaleKit/media/AdaptiveStreamTier.hpp"

#include <cmath>

namespace velto {
namespace {

constexpr double kStepDownDropRatio = 0.3;
constexpr double kCleanDropRatio = 0.05;
constexpr std::int64_t kHealthySecondsToStepUp = 6;
constexpr std::int64_t kFewestFramesJudged = 3;

}  // namespace

void AdaptiveStreamTier::countSent(ViewerKey viewer) {
    ++framesSentInWindow_;
    viewerHealth_.recordDelivered(viewer);
}

void AdaptiveStreamTier::recordReport(ViewerKey viewer, double reportedFPS) {
    viewerHealth_.recordReport(viewer, StreamPerfTiers::frameRate(inForce()), reportedFPS);
}

void AdaptiveStreamTier::resetWindow() {
    framesSentInWindow_ = framesDroppedInWindow_ = captureFramesInWindow_ = healthySeconds_ = 0;
    viewerHealth_ = StreamViewerHealth{};
}

std::int64_t AdaptiveStreamTier::deliveredLastSecond(ViewerKey viewer) const {
    const auto delivered = viewerHealth_.lastDelivered.find(viewer);
    return delivered == viewerHealth_.lastDelivered.end() ? 0 : delivered->second;
}

std::optional<AdaptiveStreamTier::Step> AdaptiveStreamTier::tick(bool anyViewer, TimePoint now) {
    const std::int64_t sent = framesSentInWindow_;
    const std::int64_t dropped = framesDroppedInWindow_;
    const std::int64_t captured = captureFramesInWindow_;
    framesSentInWindow_ = framesDroppedInWindow_ = captureFramesInWindow_ = 0;
    viewerHealth_.lastDelivered = std::move(viewerHealth_.deliveredInWindow);
    viewerHealth_.deliveredInWindow.clear();

    const std::int64_t total = sent + dropped;
    lastMeasuredFPS_ = sent;
    captureFPS_ = captured;
    lastDropPercent_ = total == 0 ? 0 : std::llround(static_cast<double>(dropped) / static_cast<double>(total) * 100);
    const bool slow = viewerHealth_.hasSlowViewer();

    // Pinned, or nobody to judge by.
    if (lockedPerfTier_ || !anyViewer) return std::nullopt;
    if (total < kFewestFramesJudged) {
        healthySeconds_ = 0;
        return std::nullopt;
    }
    const double ratio = static_cast<double>(dropped) / static_cast<double>(total);
    const bool heldLongEnough = now - lastTierChangeAt_ >= kTierHold;
    if (ratio > kStepDownDropRatio || slow) {
        healthySeconds_ = 0;
        if (!heldLongEnough || perfTier_ == StreamPerfTier::performance) return std::nullopt;
        viewerHealth_.slowReports.clear();
        return Step{StreamPerfTiers::lower(perfTier_),
                    slow ? "viewer slow" : "drops " + std::to_string(lastDropPercent_) + "%"};
    }
    if (ratio < kCleanDropRatio && static_cast<double>(sent) >= StreamPerfTiers::upgradeFloor(perfTier_)) {
        healthySeconds_ += 1;
        if (healthySeconds_ >= kHealthySecondsToStepUp && heldLongEnough && perfTier_ != StreamPerfTier::quality) {
            healthySeconds_ = 0;
            return Step{StreamPerfTiers::higher(perfTier_), "clean " + std::to_string(sent) + "fps"};
        }
        return std::nullopt;
    }
    healthySeconds_ = 0;
    return std::nullopt;
}

StreamPerfTier AdaptiveStreamTier::change(StreamPerfTier tier, TimePoint now) {
    const StreamPerfTier old = perfTier_;
    perfTier_ = tier;
    lastTierChangeAt_ = now;
    healthySeconds_ = 0;
    return old;
}

void AdaptiveStreamTier::pin(std::optional<StreamPerfTier> tier) {
    lockedPerfTier_ = tier;
    if (!tier) lastTierChangeAt_ = kDistantPast;
}

}  // namespace velto
