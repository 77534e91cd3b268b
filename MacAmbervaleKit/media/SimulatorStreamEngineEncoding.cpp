// The engine's encode path: the newest captured sample goes to the encode
// thread once the previous encode is done, and the result is published on
// the main actor.
// g++ 12 needs <utility> ahead of the Asio headers.
#include <utility>

#include <boost/asio/post.hpp>

#include "MacAmbervaleKit/media/H264AnnexB.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamEngine.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamGeometry.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamOutput.hpp"
#include "protocol/wire/AmbervaleMediaFrame.hpp"

namespace velto {
namespace {

// Runs on the encode thread and reads nothing of the engine: an idle
// sample, or one without pixels, produces nothing.
std::optional<SimulatorFrameEncoder::Result> encodeSample(const ScreenCaptureSample& sample,
                                                          const SimulatorFrameEncoder::Request& request,
                                                          SimulatorFrameEncoder& frameEncoder,
                                                          SimulatorStreamH264Encoder& h264Encoder) {
    if (sample.status != ScreenCaptureFrameStatus::complete || !sample.bgrx) return std::nullopt;
    const SimulatorFrameEncoder::Image image{sample.bgrx.get(), sample.width, sample.height,
                                             static_cast<int>(sample.stride)};
    return frameEncoder.encode(image, request, h264Encoder);
}

}  // namespace

StreamPerfTier SimulatorStreamEngine::tierInForce() const { return lockedPerfTier.value_or(perfTier); }

std::int64_t SimulatorStreamEngine::effectiveMaxEdge() const {
    return SimulatorStreamGeometry::effectiveMaxEdge(tierInForce(), guestLongEdge());
}

bool SimulatorStreamEngine::keyframeWanted() const {
    return !pendingKeyframeViewers.empty() || h264Encoder->forceKeyframeNext();
}

void SimulatorStreamEngine::handleCapturedSample(ScreenCaptureSample sample) {
    if (encodeBusy) {
        SimulatorStreamOutput::keepNewest(pendingSampleBuffer, std::move(sample));
        return;
    }
    // A still screen sends no frames; a viewer waiting for a keyframe must
    // not wait for the picture to change, so the next tick grabs anyway.
    if (sample.status != ScreenCaptureFrameStatus::complete && scStream && keyframeWanted()) {
        scStream->deliverNextFrame();
    }
    encodeBusy = true;
    const StreamPerfTier tier = tierInForce();
    h264Encoder->setFrameRate(StreamPerfTiers::frameRate(tier));
    SimulatorFrameEncoder::Request request;
    request.maxEdge = effectiveMaxEdge();
    request.jpegQuality = StreamPerfTiers::jpegQuality(tier);
    const bool macShare =
        streamTarget.kind == AmbervaleStreamTarget::kWindow || streamTarget.kind == AmbervaleStreamTarget::kDisplay;
    request.guestWidth = macShare ? 0 : guestScreenWidthPx;
    request.guestHeight = macShare ? 0 : guestScreenHeightPx;
    bool anyH264 = false;
    bool anyJPEG = viewers.empty();
    for (const auto& viewer : viewers) {
        (h264Viewers.count(viewer.get()) ? anyH264 : anyJPEG) = true;
    }
    request.wantH264 = anyH264;
    request.wantJPEG = anyJPEG;
    request.forceKeyframe = keyframeWanted();
    boost::asio::post(*encodeQueue, [sample = std::move(sample), request, frameEncoder = frameEncoder,
                                     h264 = h264Encoder, weak = weak_from_this(), mainActor = env_.mainActor] {
        auto result = encodeSample(sample, request, *frameEncoder, *h264);
        boost::asio::post(mainActor, [weak, result = std::move(result)]() mutable {
            if (const auto engine = weak.lock()) engine->finishEncode(std::move(result));
        });
    });
}

// Viewers waiting to start decoding get the access unit only when it holds
// an IDR slice; otherwise they keep waiting and the next frame is forced.
void SimulatorStreamEngine::publishKeyframe(const Bytes& accessUnit) {
    if (!H264AnnexB::holdsIDRSlice(accessUnit)) {
        h264Encoder->setForceKeyframeNext(true);
        if (scStream) scStream->deliverNextFrame();
        return;
    }
    std::set<ViewerKey> waiting;
    waiting.swap(pendingKeyframeViewers);
    const auto tagged = std::make_shared<const Bytes>(AmbervaleMediaFrame::tag(accessUnit));
    for (const auto& viewer : std::vector(viewers)) {
        if (waiting.count(viewer.get()) && h264Viewers.count(viewer.get())) serveWaitingKeyframe(tagged, viewer.get());
    }
}

void SimulatorStreamEngine::finishEncode(std::optional<SimulatorFrameEncoder::Result> result) {
    encodeBusy = false;
    if (result) {
        frameWidth = result->width;
        frameHeight = result->height;
        if (result->jpeg) lastJPEG = result->jpeg;
        if (result->h264) lastH264 = result->h264;
        ++captureFramesInWindow;
        if (frameObserver) frameObserver(*result);
        if (result->h264 && !pendingKeyframeViewers.empty()) publishKeyframe(*result->h264);
        fanOutFrame(result->jpeg, result->h264);
        if (!didReportCaptureOK) {
            didReportCaptureOK = true;
            didReportCaptureBlocked = false;
            if (onPermissionChange) onPermissionChange(true, "Capture working");
        }
    }
    if (pendingSampleBuffer) {
        ScreenCaptureSample next = std::move(*pendingSampleBuffer);
        pendingSampleBuffer.reset();
        handleCapturedSample(std::move(next));
    }
}

}  // namespace velto
