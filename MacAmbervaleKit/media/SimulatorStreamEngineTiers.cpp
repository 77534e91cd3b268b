// The adaptive tiers and the status viewers see once a second: each tick
// the tier part judges the last second's delivery; a step it decides is
// applied here, where capture restarts and viewers are told.
#include <cstdio>

#include "MacAmbervaleKit/media/SimulatorStreamEngine.hpp"
#include "protocol/wire/AmbervaleStreamStatus.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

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
    tiers_.resetWindow();
    viewers_.forEachStats([](AmbervaleViewerStats& stats) { stats.bytes = stats.dropped = 0; });
}

void SimulatorStreamEngine::perfTick() {
    if (const auto step = tiers_.tick(!viewers_.empty(), env_.clock->now())) {
        applyPerfTier(step->tier, step->reason, true);
    }

    // The status goes out before the window rolls, so its byte and drop
    // counts are those of the second before the one its rate describes.
    for (const auto& viewer : std::vector(viewers_.all())) {
        if (viewers_.understandsStatus(viewer.get())) sendStreamStatus(viewer.get());
    }
    viewers_.forEachStats([](AmbervaleViewerStats& stats) {
        stats.lastBytes = stats.bytes;
        stats.lastDropped = stats.dropped;
        stats.bytes = stats.dropped = 0;
    });
    checkPrefsHints();
}

void SimulatorStreamEngine::applyPerfTier(StreamPerfTier tier, const std::string& reason, bool restart) {
    const StreamPerfTier old = tiers_.change(tier, env_.clock->now());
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
    if (viewer) viewers_.markPrefs(viewer);
    tiers_.pin(*mapped);
    resetPerfWindow();
    if (!*mapped) {
        log(std::string("stream prefs auto (adaptive from ") + StreamPerfTiers::name(tiers_.tier()) + ")");
    } else {
        applyPerfTier(**mapped, "ipad-pin", true);
    }
    for (const auto& connection : std::vector(viewers_.all())) {
        if (viewers_.understandsStatus(connection.get())) sendStreamStatus(connection.get());
    }
}

void SimulatorStreamEngine::sendStreamStatus(ViewerKey viewer) {
    if (!viewers_.understandsStatus(viewer) || !hasViewer(viewer)) return;
    const StreamPerfTier tier = tierInForce();
    const AmbervaleViewerMetrics metrics = viewerMetrics(viewer);
    AmbervaleStreamStatus status;
    status.type = std::string(AmbervaleStreamStatus::kMessageType);
    status.tier = StreamPerfTiers::name(tier);
    status.locked = tiers_.lockedTier().has_value();
    status.fps = tiers_.measuredFPS();
    status.targetFPS = StreamPerfTiers::frameRate(tier);
    status.dropPercent = tiers_.dropPercent();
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
    if (const auto dropped = inputQueue_.droppedCount(); dropped > 0) {
        status.droppedInputEvents = static_cast<std::int64_t>(dropped);
    }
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
    metrics.codec = viewers_.isH264(viewer) ? "h264" : "jpeg";
    metrics.fps = tiers_.deliveredLastSecond(viewer);
    metrics.captureFPS = tiers_.captureFPS();
    if (const AmbervaleViewerStats* stats = viewers_.stats(viewer)) {
        metrics.bytesPerSecond = stats->lastBytes;
        metrics.droppedFrames = stats->lastDropped;
        metrics.keyframeWaitMs = stats->keyframeWaitMs;
    }
    const auto attached = viewers_.attachedAt(viewer);
    if (viewers_.sentPrefs(viewer)) {
        metrics.handshake = "complete";
    } else if (attached && env_.clock->now() - *attached < kHandshakeGrace) {
        metrics.handshake = "pending";
    } else {
        metrics.handshake = "default-tier";
    }
    return metrics;
}

}  // namespace velto
