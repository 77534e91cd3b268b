#pragma once

// g++ 12 needs <utility> ahead of the Asio headers.
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "MacAmbervaleKit/media/SimulatorFrameEncoder.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamH264Encoder.hpp"
#include "platform/IScreenCaptureStream.hpp"
#include "protocol/wire/Bytes.hpp"

namespace velto {

namespace test {
struct StreamEnginePeer;
}

// A capture session's encoding: its own encode thread (so one session's
// frames are encoded in order and never wait behind another's), one encode
// at a time with only the newest sample waiting, and the newest frame in
// each codec for viewers that join. Used on the main actor; only the
// encoders' working pictures are touched on the encode thread.
class StreamEncoder {
public:
    using Result = SimulatorFrameEncoder::Result;

    StreamEncoder() = default;
    // Lets an encode in flight finish; its result finds its receiver gone.
    ~StreamEncoder() { finishInFlight(); }
    StreamEncoder(const StreamEncoder&) = delete;
    StreamEncoder& operator=(const StreamEncoder&) = delete;

    // Keeps the sample as the newest waiting one when an encode is in
    // flight (answers true); otherwise leaves it with the caller.
    bool holdWhileBusy(ScreenCaptureSample& sample);
    // Encodes on the encode thread and calls done there with what came of
    // it: nothing for an idle sample or one without pixels.
    void encode(ScreenCaptureSample sample, const SimulatorFrameEncoder::Request& request,
                std::function<void(std::optional<Result>)> done);
    // An encode came back: its frame becomes the newest.
    void finish(const std::optional<Result>& result);
    // The sample that waited for the encode in flight, if any.
    std::optional<ScreenCaptureSample> takeWaitingSample();
    // Forgets the session's frames and any waiting sample (capture stopped).
    void reset();
    void finishInFlight() { queue_->join(); }

    SimulatorStreamH264Encoder& h264() { return *h264Encoder_; }
    const SimulatorStreamH264Encoder& h264() const { return *h264Encoder_; }
    std::int64_t frameWidth() const { return frameWidth_; }
    std::int64_t frameHeight() const { return frameHeight_; }
    const std::optional<Bytes>& lastJPEG() const { return lastJPEG_; }
    const std::optional<Bytes>& lastH264() const { return lastH264_; }

private:
    friend struct test::StreamEnginePeer;

    std::int64_t frameWidth_ = 0;
    std::int64_t frameHeight_ = 0;
    std::optional<Bytes> lastJPEG_;
    std::optional<Bytes> lastH264_;
    std::shared_ptr<SimulatorStreamH264Encoder> h264Encoder_ = std::make_shared<SimulatorStreamH264Encoder>();
    std::unique_ptr<boost::asio::thread_pool> queue_ = std::make_unique<boost::asio::thread_pool>(1);
    // The working pictures of encoding, used on the encode thread only.
    std::shared_ptr<SimulatorFrameEncoder> frameEncoder_ = std::make_shared<SimulatorFrameEncoder>();
    bool busy_ = false;
    std::optional<ScreenCaptureSample> pendingSample_;
};

}  // namespace velto
