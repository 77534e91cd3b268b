#include "MacAmbervaleKit/media/StreamEncoder.hpp"

#include <boost/asio/post.hpp>

#include "MacAmbervaleKit/media/SimulatorStreamOutput.hpp"

namespace velto {
namespace {

// Runs on the encode thread and reads nothing of the session: an idle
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

bool StreamEncoder::holdWhileBusy(ScreenCaptureSample& sample) {
    if (!busy_) return false;
    SimulatorStreamOutput::keepNewest(pendingSample_, std::move(sample));
    return true;
}

void StreamEncoder::encode(ScreenCaptureSample sample, const SimulatorFrameEncoder::Request& request,
                           std::function<void(std::optional<Result>)> done) {
    busy_ = true;
    boost::asio::post(*queue_, [sample = std::move(sample), request, frameEncoder = frameEncoder_,
                                h264 = h264Encoder_, done = std::move(done)] {
        done(encodeSample(sample, request, *frameEncoder, *h264));
    });
}

void StreamEncoder::finish(const std::optional<Result>& result) {
    busy_ = false;
    if (!result) return;
    frameWidth_ = result->width;
    frameHeight_ = result->height;
    if (result->jpeg) lastJPEG_ = result->jpeg;
    if (result->h264) lastH264_ = result->h264;
}

std::optional<ScreenCaptureSample> StreamEncoder::takeWaitingSample() {
    std::optional<ScreenCaptureSample> next = std::move(pendingSample_);
    pendingSample_.reset();
    return next;
}

void StreamEncoder::reset() {
    lastH264_.reset();
    h264Encoder_->resetSession();
    busy_ = false;
    pendingSample_.reset();
}

}  // namespace velto
