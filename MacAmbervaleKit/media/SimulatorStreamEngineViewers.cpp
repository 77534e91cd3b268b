// The engine's viewers: admission under the viewer ceiling, leaving, the
// modes a viewer keeps across a move, and the control messages viewers send
// on the media port.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamEngine.hpp"
#include "protocol/wire/AmbervaleFraming.hpp"
#include "protocol/wire/AmbervaleMediaFrame.hpp"
#include "protocol/wire/AmbervaleMediaTargetKey.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

std::string trimmedOfSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

bool listsH264(const std::string& capabilities) {
    const std::string lower = UnicodeText::lowercased(capabilities);
    std::size_t begin = 0;
    while (begin <= lower.size()) {
        const std::size_t end = std::min(lower.find(',', begin), lower.size());
        if (trimmedOfSpacesAndTabs(std::string_view(lower).substr(begin, end - begin)) == "h264") return true;
        begin = end + 1;
    }
    return false;
}

// A non-negative decimal number and nothing else; infinities and NaN are
// no count of frames.
std::optional<double> reportedFrames(const std::string& text) {
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (!std::isfinite(value) || value < 0) return std::nullopt;
    return value;
}

AmbervaleStreamRefusal viewerRefusal(std::string_view code, std::string message) {
    return AmbervaleStreamRefusal{std::string(AmbervaleStreamRefusal::kMessageType), std::string(code),
                                  std::move(message), std::nullopt, std::nullopt};
}

}  // namespace

std::pair<std::int64_t, std::int64_t> SimulatorStreamEngine::viewerCapacity() const {
    if (capacityProvider) return capacityProvider();
    return {static_cast<std::int64_t>(viewers_.size()), kDefaultViewerLimit};
}

std::shared_ptr<IMediaViewerConnection> SimulatorStreamEngine::viewerConnection(ViewerKey viewer) const {
    return viewers_.find(viewer);
}

bool SimulatorStreamEngine::hasViewer(ViewerKey viewer) const { return viewers_.has(viewer); }

bool SimulatorStreamEngine::isH264Viewer(ViewerKey viewer) const { return viewers_.isH264(viewer); }

SimulatorStreamEngine::ViewerNegotiation SimulatorStreamEngine::viewerNegotiation(ViewerKey viewer) const {
    return ViewerNegotiation{viewers_.isH264(viewer), viewers_.understandsStatus(viewer)};
}

bool SimulatorStreamEngine::attachViewer(const std::shared_ptr<IMediaViewerConnection>& connection) {
    const auto [active, limit] = viewerCapacity();
    if (active >= limit) {
        log("media viewer refused (viewer-ceiling " + std::to_string(active) + "/" + std::to_string(limit) +
            " session=" + sessionLabel + ")");
        AmbervaleStreamRefusal refused = viewerRefusal(
            AmbervaleStreamRefusal::kViewerCeiling,
            "This Mac Ambervale is already streaming to " + std::to_string(active) + " viewers on session " +
                sessionLabel + " (limit " + std::to_string(limit) +
                "). Retry when a viewer leaves, or ask the host to raise the viewer ceiling. Nothing else was changed.");
        refused.limit = limit;
        refused.active = active;
        sendRefusalAndClose(refused, connection);
        return false;
    }
    const ViewerKey key = connection.get();
    IMediaViewerConnection::Handlers handlers;
    handlers.owner = this;
    handlers.message = [weak = weak_from_this(), key](const AmbervaleTouchEvent& message) {
        if (const auto engine = weak.lock()) engine->handleViewerMessage(message, key);
    };
    handlers.readEnded = [weak = weak_from_this(), key](const std::optional<std::string>& error) {
        if (const auto engine = weak.lock()) engine->viewerReadEnded(key, error);
    };
    handlers.stateChanged = [weak = weak_from_this(), key](IMediaViewerConnection::State state,
                                                           const std::string& error) {
        if (const auto engine = weak.lock()) engine->viewerStateChanged(key, state, error);
    };
    connection->setHandlers(std::move(handlers));

    if (viewers_.empty() && !tiers_.lockedTier() && tiers_.tier() != StreamPerfTier::balanced) {
        applyPerfTier(StreamPerfTier::balanced, "viewer attach", true);
    }
    resetPerfWindow();
    tiers_.forget(key);
    viewers_.admit(connection, env_.clock->now());
    log("media viewer attached (n=" + std::to_string(viewers_.size()) + " session=" + sessionLabel +
        " limit=" + std::to_string(limit) + ")");
    if (const auto& jpeg = encoder_.lastJPEG()) sendToViewer(*jpeg, key, false);
    connection->start();
    if (onViewerCountChange) onViewerCountChange(static_cast<std::int64_t>(viewers_.size()));
    return true;
}

void SimulatorStreamEngine::detachViewer(ViewerKey viewer, bool cancelConnection) {
    const std::shared_ptr<IMediaViewerConnection> connection = viewers_.remove(viewer);
    if (!connection) return;
    tiers_.forget(viewer);
    // Its input was meant for this engine's target: none of it follows a
    // viewer that moved, nor outlives one that left.
    dropQueuedInput(viewer);
    // Whether it closes or moves on, this engine no longer reads it: a
    // moving viewer's next message goes to the engine that admits it.
    connection->releaseHandlers(this);
    if (cancelConnection) connection->cancel();
    log("media viewer detached (n=" + std::to_string(viewers_.size()) + " session=" + sessionLabel + ")");
    if (onViewerCountChange) onViewerCountChange(static_cast<std::int64_t>(viewers_.size()));
}

void SimulatorStreamEngine::restoreViewerModes(const ViewerNegotiation& negotiation, ViewerKey viewer) {
    if (!hasViewer(viewer)) return;
    if (negotiation.understandsStatus) {
        viewers_.markStatus(viewer);
        sendStreamStatus(viewer);
    }
    viewers_.setH264(viewer, negotiation.wantsH264);
    if (negotiation.wantsH264) sendKeyframeToJoiner(viewer);
}

void SimulatorStreamEngine::markStatusViewer(ViewerKey viewer) {
    if (!hasViewer(viewer)) return;
    viewers_.markStatus(viewer);
    sendStreamStatus(viewer);
}

void SimulatorStreamEngine::viewerReadEnded(ViewerKey viewer, const std::optional<std::string>& error) {
    if (!hasViewer(viewer)) return;
    if (error) log("media viewer rx: " + *error);
    detachViewer(viewer, true);
}

void SimulatorStreamEngine::handleViewerMessage(const AmbervaleTouchEvent& message, ViewerKey viewer) {
    if (!hasViewer(viewer)) return;
    const std::string& type = message.type;
    const std::string text = message.text.value_or("");
    if (type == "streamHello" || type == "streamPing") {
        markStatusViewer(viewer);
        if (viewers_.isH264(viewer) && encoder_.lastH264()) {
            sendToViewer(AmbervaleMediaFrame::tag(*encoder_.lastH264()), viewer, false);
        } else if (encoder_.lastJPEG()) {
            sendToViewer(*encoder_.lastJPEG(), viewer, false);
        }
    } else if (type == "streamCaps") {
        enableH264ForViewer(listsH264(text), viewer);
    } else if (type == "streamCodec") {
        const std::string codec = UnicodeText::lowercased(UnicodeText::trimmed(text));
        if (codec == "h264") {
            enableH264ForViewer(true, viewer);
        } else if (codec == "jpeg") {
            enableH264ForViewer(false, viewer);
        } else {
            sendRefusalAndClose(viewerRefusal(AmbervaleStreamRefusal::kNeedsPrefs,
                                        "streamCodec: unsupported codec \"" + codec +
                                            "\". Supported: h264, jpeg. Nothing was changed."),
                                viewerConnection(viewer));
        }
    } else if (type == "streamHealth") {
        handleStreamHealth(message.text, viewer);
    } else if (type == "streamPrefs") {
        applyStreamPrefs(message.text, viewer);
    } else if (type == "streamTarget") {
        const auto key = AmbervaleMediaTargetKey::normalize(message.text);
        if (!key) {
            sendRefusalAndClose(viewerRefusal(AmbervaleStreamRefusal::kUnknownTarget,
                                        "streamTarget: \"" + text +
                                            "\" is not a valid target key. Expected default, sim:<udid>, win:<id> or "
                                            "disp:<id>. Still streaming session " +
                                            sessionLabel + "."),
                                viewerConnection(viewer));
        } else if (targetRequestHandler) {
            targetRequestHandler(viewer, *key);
        }
    } else if (const auto refused = routeViewerInput(message, viewer)) {
        sendRefusalAndClose(*refused, viewerConnection(viewer));
    }
}

void SimulatorStreamEngine::handleStreamHealth(const std::optional<std::string>& text, ViewerKey viewer) {
    const auto reported = reportedFrames(trimmedOfSpacesAndTabs(text.value_or("")));
    if (!reported || !hasViewer(viewer)) return;
    tiers_.recordReport(viewer, *reported);
}

void SimulatorStreamEngine::refuseViewersWhoMayNotWatch() {
    // A copy: a refused viewer leaves the list once its connection closes.
    const auto watching = viewers_.all();
    for (const auto& viewer : watching) {
        if (viewer->mayWatch(streamTarget.kind)) continue;
        log("media viewer refused (" + std::string(AmbervaleStreamRefusal::kUnauthenticated) + " " + streamTarget.kind +
            " session=" + sessionLabel + ")");
        sendRefusalAndClose(viewerRefusal(AmbervaleStreamRefusal::kUnauthenticated,
                                          "The sign-in of this address does not reach session " + sessionLabel +
                                              " now that it shows a " + streamTarget.kind + "."),
                            viewer);
    }
}

void SimulatorStreamEngine::sendRefusalAndClose(const AmbervaleStreamRefusal& refusal,
                                                const std::shared_ptr<IMediaViewerConnection>& connection) {
    if (!connection) return;
    Bytes payload;
    try {
        payload = bytesFrom(writeCompactJSON(refusal.toJSON()));
    } catch (const Error&) {
        connection->cancel();
        return;
    }
    connection->send(std::make_shared<const Bytes>(std::move(payload)),
                     [weak = std::weak_ptr(connection)](const std::optional<std::string>&) {
                         if (const auto sent = weak.lock()) sent->cancel();
                     });
}

}  // namespace velto
