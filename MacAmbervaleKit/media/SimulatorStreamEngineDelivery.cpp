// Fan-out of every encoded frame to the engine's viewers. Each viewer has
// one send in flight at most, with only the newest frame and the newest
// status parked behind it, so a slow viewer loses its own frames and never
// holds up the others or the encoder.
//
// An H.264 decoder cannot continue across a lost access unit: a viewer that
// joins, or loses a frame, is sent only IDR access units (and the next frame
// is forced to be one) until a freshly encoded IDR is on its way to it.
#include <boost/asio/post.hpp>

#include <cmath>

#include "MacAmbervaleKit/media/H264AnnexB.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamEngine.hpp"
#include "protocol/wire/AmbervaleMediaFrame.hpp"

namespace velto {
namespace {

constexpr auto kPrefsHintDelay = std::chrono::seconds(3);

bool holdsIDR(const Bytes& payload) {
    return AmbervaleMediaFrame::isTagged(payload) && H264AnnexB::holdsIDRSlice(std::span(payload).subspan(1));
}

}  // namespace

void SimulatorStreamEngine::fanOutFrame(const std::optional<Bytes>& jpeg, const std::optional<Bytes>& h264) {
    const std::set<ViewerKey> served = viewers_.takeKeyframeServed();
    // One copy per frame and codec, shared by every viewer's send.
    const SharedBytes jpegPayload = jpeg ? std::make_shared<const Bytes>(*jpeg) : nullptr;
    const SharedBytes h264Payload = h264 ? std::make_shared<const Bytes>(AmbervaleMediaFrame::tag(*h264)) : nullptr;
    const FrameMark h264Mark{false, h264 && H264AnnexB::holdsIDRSlice(*h264), true};
    for (const auto& connection : std::vector(viewers_.all())) {
        const ViewerKey viewer = connection.get();
        if (viewers_.isH264(viewer) && h264Payload) {
            if (!served.count(viewer)) sendFrame(h264Payload, viewer, h264Mark);
        } else if (jpegPayload) {
            sendFrame(jpegPayload, viewer, FrameMark{});
        }
    }
}

void SimulatorStreamEngine::enableH264ForViewer(bool enabled, ViewerKey viewer) {
    if (!hasViewer(viewer)) return;
    if (!enabled) {
        viewers_.setH264(viewer, false);
        viewers_.endResync(viewer);
        return;
    }
    if (viewers_.setH264(viewer, true)) log("media viewer caps h264 session=" + sessionLabel);
    sendKeyframeToJoiner(viewer);
}

void SimulatorStreamEngine::sendKeyframeToJoiner(ViewerKey viewer) {
    AmbervaleViewerStats* stats = viewers_.stats(viewer);
    if (!stats || !stats->hasKeyframe) {
        viewers_.noteKeyframeRequested(viewer, env_.clock->now());
        if (stats) stats->keyframeWaitMs.reset();
    }
    // The cached IDR shows a picture at once, but the frames after it build
    // on newer ones the viewer never had: it waits for a fresh IDR.
    startResync(viewer);
    if (const auto cached = encoder_.h264().lastIDRAccessUnit()) {
        sendFrame(std::make_shared<const Bytes>(AmbervaleMediaFrame::tag(*cached)), viewer,
                  FrameMark{true, true, false});
    } else {
        viewers_.waitForKeyframe(viewer);
        log("media viewer h264 join with no cached IDR — forcing one (session=" + sessionLabel + ")");
    }
}

void SimulatorStreamEngine::startResync(ViewerKey viewer) {
    viewers_.startResync(viewer);
    encoder_.h264().setForceKeyframeNext(true);
    // A still screen sends no frames; the forced one must not wait for a change.
    capture_.requestNextFrame();
}

void SimulatorStreamEngine::serveWaitingKeyframe(const SharedBytes& tagged, ViewerKey viewer) {
    viewers_.noteKeyframeServed(viewer);
    sendFrame(tagged, viewer, FrameMark{true, true, true});
}

void SimulatorStreamEngine::sendToViewer(const Bytes& payload, ViewerKey viewer, bool isKeyframe) {
    if (!hasViewer(viewer)) return;
    sendFrame(std::make_shared<const Bytes>(payload), viewer, FrameMark{isKeyframe, holdsIDR(payload), false});
}

void SimulatorStreamEngine::sendFrame(const SharedBytes& payload, ViewerKey viewer, FrameMark mark) {
    const auto connection = viewerConnection(viewer);
    if (!connection) return;
    const bool h264 = AmbervaleMediaFrame::isTagged(*payload);
    if (h264 && viewers_.resyncing(viewer) && !mark.holdsIDR) {
        countDroppedFrame(viewer);
        // A fresh IDR already parked behind the send in flight ends the
        // resync once it goes out. Forcing more for a viewer that cannot take
        // them yet would make every frame an IDR, which every other viewer
        // pays for in encoding time and bytes.
        if (!viewers_.parkedFreshIDR(viewer)) startResync(viewer);
        return;
    }
    if (viewers_.sending(viewer)) {
        const bool replacing = viewers_.hasParkedFrame(viewer);
        countDroppedFrame(viewer);
        if (h264 && replacing && !mark.holdsIDR) {
            // The parked access unit is lost, and this one builds on it.
            viewers_.dropParkedFrame(viewer);
            startResync(viewer);
            return;
        }
        if (h264 && replacing && !mark.fresh) startResync(viewer);
        viewers_.parkFrame(viewer, {payload, mark.isKeyframe, mark.holdsIDR && mark.fresh});
        return;
    }
    if (h264 && mark.holdsIDR && mark.fresh) viewers_.endResync(viewer);
    viewers_.setSending(viewer, true);
    // A completion for a connection that is gone must not be taken for one
    // of a newer connection at the same address.
    connection->send(payload, [weak = weak_from_this(), executor = env_.mainActor, viewer,
                               sentOn = std::weak_ptr(connection), size = payload->size(),
                               mark](const std::optional<std::string>& error) {
        boost::asio::post(executor, [weak, viewer, sentOn, size, mark, error] {
            const auto engine = weak.lock();
            if (engine && !sentOn.expired()) engine->frameSendCompleted(error, viewer, size, mark);
        });
    });
}

void SimulatorStreamEngine::sendStatusPayload(const Bytes& payload, ViewerKey viewer) {
    const auto connection = viewerConnection(viewer);
    if (!connection) return;
    if (viewers_.sending(viewer)) {
        viewers_.parkStatus(viewer, payload);
        return;
    }
    viewers_.setSending(viewer, true);
    connection->send(std::make_shared<const Bytes>(payload),
                     [weak = weak_from_this(), executor = env_.mainActor, viewer,
                      sentOn = std::weak_ptr(connection)](const std::optional<std::string>& error) {
                         boost::asio::post(executor, [weak, viewer, sentOn, error] {
                             const auto engine = weak.lock();
                             if (engine && !sentOn.expired()) engine->statusSendCompleted(error, viewer);
                         });
                     });
}

void SimulatorStreamEngine::frameSendCompleted(const std::optional<std::string>& error, ViewerKey viewer,
                                               std::size_t byteCount, FrameMark mark) {
    // A viewer that left or moved on meanwhile is no business of this engine.
    const auto connection = viewerConnection(viewer);
    if (!connection) return;
    if (error) {
        // A connection closed on purpose (a refusal just sent) is no failure.
        if (connection->state() != IMediaViewerConnection::State::cancelled) log("media send failed: " + *error);
        detachViewer(viewer, true);
        return;
    }
    viewers_.setSending(viewer, false);
    recordDelivery(viewer, static_cast<std::int64_t>(byteCount), mark.isKeyframe);
    sendParked(viewer, true);
}

void SimulatorStreamEngine::statusSendCompleted(const std::optional<std::string>& error, ViewerKey viewer) {
    if (!hasViewer(viewer)) return;
    if (error) {
        detachViewer(viewer, true);
        return;
    }
    viewers_.setSending(viewer, false);
    sendParked(viewer, false);
}

// The slot is free again: a parked status goes first and the parked frame
// waits behind it. After a status the frame goes without its keyframe mark
// and is not counted again; after a frame it counts once more as dropped.
void SimulatorStreamEngine::sendParked(ViewerKey viewer, bool afterFrame) {
    if (const auto status = viewers_.takeParkedStatus(viewer)) {
        sendStatusPayload(*status, viewer);
        return;
    }
    const auto parked = viewers_.takeParkedFrame(viewer);
    if (!parked) return;
    const bool fresh = parked->freshIDR;
    const FrameMark mark{afterFrame && parked->isKeyframe, fresh || holdsIDR(*parked->payload), fresh};
    if (afterFrame) countDroppedFrame(viewer);
    sendFrame(parked->payload, viewer, mark);
}

void SimulatorStreamEngine::countDroppedFrame(ViewerKey viewer) {
    tiers_.countDropped();
    if (AmbervaleViewerStats* stats = viewers_.stats(viewer)) ++stats->dropped;
}

void SimulatorStreamEngine::recordDelivery(ViewerKey viewer, std::int64_t byteCount, bool isKeyframe) {
    tiers_.countSent(viewer);
    AmbervaleViewerStats& stats = viewers_.statsFor(viewer);
    stats.bytes += byteCount;
    if (isKeyframe && !stats.hasKeyframe) {
        stats.hasKeyframe = true;
        if (const auto requested = viewers_.keyframeRequestedAt(viewer)) {
            const std::chrono::duration<double, std::milli> waited = env_.clock->now() - *requested;
            stats.keyframeWaitMs = std::llround(waited.count());
        }
    }
}

void SimulatorStreamEngine::checkPrefsHints() {
    const TimePoint now = env_.clock->now();
    for (const auto& connection : std::vector(viewers_.all())) {
        const ViewerKey viewer = connection.get();
        const auto attached = viewers_.attachedAt(viewer);
        if (!viewers_.isH264(viewer) || viewers_.sentPrefs(viewer) || !attached || now - *attached < kPrefsHintDelay) {
            continue;
        }
        if (viewers_.notePrefsHint(viewer)) {
            log("media viewer h264 without streamPrefs after 3s — serving H.264 on the default tier (session=" +
                sessionLabel + "). Sequence: streamHello → streamCaps{text:\"h264\"} → streamPrefs{text:\"quality\"}");
        }
        viewers_.markStatus(viewer);
        sendStreamStatus(viewer);
    }
}

void SimulatorStreamEngine::viewerStateChanged(ViewerKey viewer, IMediaViewerConnection::State state,
                                               const std::string& error) {
    if (state == IMediaViewerConnection::State::failed) {
        if (!hasViewer(viewer)) return;
        log("media viewer failed: " + error);
        detachViewer(viewer, true);
    } else if (state == IMediaViewerConnection::State::cancelled) {
        detachViewer(viewer, true);
    }
}

}  // namespace velto
