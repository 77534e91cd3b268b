// The adaptive tiers and the status viewers see once a second: each tick
// judges the last second's delivery and steps the tier down on drops or a
// viewer that falls behind, up after sustained clean seconds, unless a
// viewer pinned a tier.
#include <cmath>
#include <cstdio>

#include "MacAmbervaleKit/media/SimulatorStreamEngine.hpp"
#include "protocol/wire/AmbervaleStreamStatus.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

constexpr double kStepDownDropRatio = 0.3;
constexpr double kCleanDropRatio = 0.05;
constexpr std::int64_t kHealthySecondsToStepUp = 6;
constexpr std::int64_t kFewestFramesJudged = 3;

// The tier a streamPrefs word pins; nothing inside for "auto" (adaptive),
// nothing at all for a word that names no tier.
std::optional<std::optional<StreamPerfTier>> tierForWord(const std::string& word) {
    if (word == "performance" || word == "low" || word == "perf") return std::optional(StreamPerfTier::performance);
    if (word == "balanced" || word == "medium") return std::optional(StreamPerfTier::balanced);
    if (word == "quality" || word == "high") return std::optional(StreamPerfTier::quality);
    if (word == "auto" || word.empty()) return std::optional<StreamPerfTier>();
    return std::nullopt;
}

std::string qualityText(double quality) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", quality);
    return text;
}

}  // namespace

void SimulatorStreamEngine::resetPerfWindow() {
    framesSentInWindow = framesDroppedInWindow = captureFramesInWindow = healthySeconds = 0;
    viewerHealth = StreamViewerHealth{};
    for (auto& [viewer, stats] : viewerStats) stats.bytes = stats.dropped = 0;
}

void SimulatorStreamEngine::perfTick() {
    const std::int64_t sent = framesSentInWindow;
    const std::int64_t dropped = framesDroppedInWindow;
    const std::int64_t captured = captureFramesInWindow;
    framesSentInWindow = framesDroppedInWindow = captureFramesInWindow = 0;
    viewerHealth.lastDelivered = std::move(viewerHealth.deliveredInWindow);
    viewerHealth.deliveredInWindow.clear();

    const std::int64_t total = sent + dropped;
    lastMeasuredFPS = sent;
    captureFPS = captured;
    lastDropPercent = total == 0 ? 0 : std::llround(static_cast<double>(dropped) / static_cast<double>(total) * 100);
    const bool slow = viewerHealth.hasSlowViewer();

    if (lockedPerfTier || viewers.empty()) {
        // Pinned, or nobody to judge by.
    } else if (total < kFewestFramesJudged) {
        healthySeconds = 0;
    } else {
        const double ratio = static_cast<double>(dropped) / static_cast<double>(total);
        const bool heldLongEnough = env_.clock->now() - lastTierChangeAt >= kTierHold;
        if (ratio > kStepDownDropRatio || slow) {
            healthySeconds = 0;
            if (heldLongEnough && perfTier != StreamPerfTier::performance) {
                const std::string reason =
                    slow ? "viewer slow" : "drops " + std::to_string(lastDropPercent) + "%";
                viewerHealth.slowReports.clear();
                applyPerfTier(StreamPerfTiers::lower(perfTier), reason, true);
            }
        } else if (ratio < kCleanDropRatio && static_cast<double>(sent) >= StreamPerfTiers::upgradeFloor(perfTier)) {
            healthySeconds += 1;
            if (healthySeconds >= kHealthySecondsToStepUp && heldLongEnough && perfTier != StreamPerfTier::quality) {
                healthySeconds = 0;
                applyPerfTier(StreamPerfTiers::higher(perfTier), "clean " + std::to_string(sent) + "fps", true);
            }
        } else {
            healthySeconds = 0;
        }
    }

    // The status goes out before the window rolls, so its byte and drop
    // counts are those of the second before the one its rate describes.
    for (const auto& viewer : std::vector(viewers)) {
        if (statusViewers.count(viewer.get())) sendStreamStatus(viewer.get());
    }
    for (auto& [viewer, stats] : viewerStats) {
        stats.lastBytes = stats.bytes;
        stats.lastDropped = stats.dropped;
        stats.bytes = stats.dropped = 0;
    }
    checkPrefsHints();
}

void SimulatorStreamEngine::applyPerfTier(StreamPerfTier tier, const std::string& reason, bool restart) {
    const StreamPerfTier old = perfTier;
    perfTier = tier;
    lastTierChangeAt = env_.clock->now();
    healthySeconds = 0;
    if (old == tier) return;
    log(std::string("stream tier ") + StreamPerfTiers::name(old) + " → " + StreamPerfTiers::name(tier) + " (" +
        reason + ") q=" + qualityText(StreamPerfTiers::jpegQuality(tier)) +
        " edge=" + std::to_string(StreamPerfTiers::maxEdge(tier)) +
        " fps=" + std::to_string(StreamPerfTiers::frameRate(tier)));
    const bool captureChanges = StreamPerfTiers::frameRate(tier) != StreamPerfTiers::frameRate(old) ||
                                StreamPerfTiers::maxEdge(tier) != StreamPerfTiers::maxEdge(old);
    if (restart && captureChanges) spawnEnsureStreaming(std::string("tier-") + StreamPerfTiers::name(tier), false);
}

void SimulatorStreamEngine::applyStreamPrefs(const std::optional<std::string>& tierText, ViewerKey viewer) {
    const std::string word = UnicodeText::lowercased(UnicodeText::trimmed(tierText.value_or("auto")));
    const auto mapped = tierForWord(word);
    if (!mapped) {
        if (!viewer) return;
        sendRefusalAndClose(
            AmbervaleStreamRefusal{std::string(AmbervaleStreamRefusal::kMessageType),
                                   std::string(AmbervaleStreamRefusal::kNeedsPrefs),
                                   "streamPrefs: unknown tier \"" + word +
                                       "\". Accepted: auto, quality, balanced, performance (aliases "
                                       "high/medium/low/perf). The tier in force was not changed.",
                                   std::nullopt, std::nullopt},
            viewerConnection(viewer));
        return;
    }
    if (viewer) prefsViewers.insert(viewer);
    lockedPerfTier = *mapped;
    resetPerfWindow();
    if (!lockedPerfTier) {
        log(std::string("stream prefs auto (adaptive from ") + StreamPerfTiers::name(perfTier) + ")");
        lastTierChangeAt = kDistantPast;
    } else {
        applyPerfTier(*lockedPerfTier, "ipad-pin", true);
    }
    for (const auto& connection : std::vector(viewers)) {
        if (statusViewers.count(connection.get())) sendStreamStatus(connection.get());
    }
}

void SimulatorStreamEngine::sendStreamStatus(ViewerKey viewer) {
    if (!statusViewers.count(viewer) || !hasViewer(viewer)) return;
    const StreamPerfTier tier = tierInForce();
    const AmbervaleViewerMetrics metrics = viewerMetrics(viewer);
    AmbervaleStreamStatus status;
    status.type = std::string(AmbervaleStreamStatus::kMessageType);
    status.tier = StreamPerfTiers::name(tier);
    status.locked = lockedPerfTier.has_value();
    status.fps = lastMeasuredFPS;
    status.targetFPS = StreamPerfTiers::frameRate(tier);
    status.dropPercent = lastDropPercent;
    status.maxEdge = effectiveMaxEdge();
    status.targetKind = streamTarget.kind;
    status.targetLabel = currentTarget().label;
    status.captureFPS = metrics.captureFPS;
    status.bytesPerSecond = metrics.bytesPerSecond;
    status.droppedFrames = metrics.droppedFrames;
    status.codec = metrics.codec;
    status.handshake = metrics.handshake;
    status.sessionKey = metrics.sessionKey;
    status.keyframeWaitMs = metrics.keyframeWaitMs;
    if (droppedInputEvents > 0) status.droppedInputEvents = static_cast<std::int64_t>(droppedInputEvents);
    Bytes payload;
    try {
        payload = bytesFrom(writeCompactJSON(status.toJSON()));
    } catch (const Error&) {
        return;
    }
    sendStatusPayload(payload, viewer);
}

AmbervaleViewerMetrics SimulatorStreamEngine::viewerMetrics(ViewerKey viewer) const {
    AmbervaleViewerMetrics metrics;
    metrics.sessionKey = sessionLabel;
    metrics.codec = h264Viewers.count(viewer) ? "h264" : "jpeg";
    const auto delivered = viewerHealth.lastDelivered.find(viewer);
    metrics.fps = delivered == viewerHealth.lastDelivered.end() ? 0 : delivered->second;
    metrics.captureFPS = captureFPS;
    if (const auto stats = viewerStats.find(viewer); stats != viewerStats.end()) {
        metrics.bytesPerSecond = stats->second.lastBytes;
        metrics.droppedFrames = stats->second.lastDropped;
        metrics.keyframeWaitMs = stats->second.keyframeWaitMs;
    }
    const auto attached = viewerAttachedAt.find(viewer);
    if (prefsViewers.count(viewer)) {
        metrics.handshake = "complete";
    } else if (attached != viewerAttachedAt.end() && env_.clock->now() - attached->second < kHandshakeGrace) {
        metrics.handshake = "pending";
    } else {
        metrics.handshake = "default-tier";
    }
    return metrics;
}

}  // namespace velto
