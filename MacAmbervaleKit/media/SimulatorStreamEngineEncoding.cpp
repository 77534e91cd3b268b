// The engine's encode path: the newest captured sample goes to the encode
// thread once the previous encode is done, and the result is published on
// the main actor.
// g++ 12 needs <utility> ahead of the Asio headers.
#include <utility>

#include <boost/asio/post.hpp>

#include "MacAmbervaleKit/media/H264AnnexB.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamEngine.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamGeometry.hpp"
#include "protocol/wire/AmbervaleMediaFrame.hpp"

namespace velto {

StreamPerfTier SimulatorStreamEngine::tierInForce() const { return tiers_.inForce(); }

std::int64_t SimulatorStreamEngine::effectiveMaxEdge() const {
    return SimulatorStreamGeometry::effectiveMaxEdge(tierInForce(), guestLongEdge());
}

bool SimulatorStreamEngine::keyframeWanted() const {
    return viewers_.anyWaitsForKeyframe() || encoder_.h264().forceKeyframeNext();
}

void SimulatorStreamEngine::handleCapturedSample(ScreenCaptureSample sample) {
    if (encoder_.holdWhileBusy(sample)) return;
    // A still screen sends no frames; a viewer waiting for a keyframe must
    // not wait for the picture to change, so the next tick grabs anyway.
    if (sample.status != ScreenCaptureFrameStatus::complete && keyframeWanted()) capture_.requestNextFrame();
    const StreamPerfTier tier = tierInForce();
    encoder_.h264().setFrameRate(StreamPerfTiers::frameRate(tier));
    SimulatorFrameEncoder::Request request;
    request.maxEdge = effectiveMaxEdge();
    request.jpegQuality = StreamPerfTiers::jpegQuality(tier);
    const bool macShare =
        streamTarget.kind == AmbervaleStreamTarget::kWindow || streamTarget.kind == AmbervaleStreamTarget::kDisplay;
    request.guestWidth = macShare ? 0 : guestScreenWidthPx;
    request.guestHeight = macShare ? 0 : guestScreenHeightPx;
    bool anyH264 = false;
    bool anyJPEG = viewers_.empty();
    for (const auto& viewer : viewers_.all()) {
        (viewers_.isH264(viewer.get()) ? anyH264 : anyJPEG) = true;
    }
    request.wantH264 = anyH264;
    request.wantJPEG = anyJPEG;
    request.forceKeyframe = keyframeWanted();
    encoder_.encode(std::move(sample), request,
                    [weak = weak_from_this(), mainActor = env_.mainActor](std::optional<SimulatorFrameEncoder::Result> result) {
                        boost::asio::post(mainActor, [weak, result = std::move(result)]() mutable {
                            if (const auto engine = weak.lock()) engine->finishEncode(std::move(result));
                        });
                    });
}

// Viewers waiting to start decoding get the access unit only when it holds
// an IDR slice; otherwise they keep waiting and the next frame is forced.
void SimulatorStreamEngine::publishKeyframe(const Bytes& accessUnit) {
    if (!H264AnnexB::holdsIDRSlice(accessUnit)) {
        encoder_.h264().setForceKeyframeNext(true);
        capture_.requestNextFrame();
        return;
    }
    const std::set<ViewerKey> waiting = viewers_.takeKeyframeWaiters();
    const auto tagged = std::make_shared<const Bytes>(AmbervaleMediaFrame::tag(accessUnit));
    for (const auto& viewer : std::vector(viewers_.all())) {
        if (waiting.count(viewer.get()) && viewers_.isH264(viewer.get())) serveWaitingKeyframe(tagged, viewer.get());
    }
}

void SimulatorStreamEngine::finishEncode(std::optional<SimulatorFrameEncoder::Result> result) {
    encoder_.finish(result);
    if (result) {
        tiers_.countCaptured();
        if (frameObserver) frameObserver(*result);
        if (result->h264 && viewers_.anyWaitsForKeyframe()) publishKeyframe(*result->h264);
        fanOutFrame(result->jpeg, result->h264);
        if (capture_.noteWorking() && onPermissionChange) onPermissionChange(true, "Capture working");
    }
    if (auto next = encoder_.takeWaitingSample()) handleCapturedSample(std::move(*next));
}

}  // namespace velto
