#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "protocol/wire/Bytes.hpp"

struct x264_t;

namespace velto {

// One stream engine's H.264 encoder: an x264 session sized to the frames it
// is given and tuned for live viewing (Baseline, no frame reordering, one
// thread, ABR from the frame area and rate with a one-second VBV, an IDR at
// least every 60 frames or 2 s). Each frame comes back at once as one Annex B
// access unit with 4-byte start codes; every keyframe carries the sequence
// and picture parameter sets in front, and the newest access unit holding
// an IDR slice is kept for viewers that join later.
//
// Every field is guarded by one lock. encodeFrame runs on the engine's
// encode thread, one frame at a time; the other operations are short and
// may be called from the main actor meanwhile, since x264 itself runs
// outside the lock.
class SimulatorStreamH264Encoder {
public:
    // A frame in I420 (BT.601, video range). The planes are only read.
    struct Picture {
        const std::uint8_t* y = nullptr;
        const std::uint8_t* u = nullptr;
        const std::uint8_t* v = nullptr;
        int strideY = 0;
        int strideU = 0;
        int strideV = 0;
        int width = 0;
        int height = 0;
    };

    SimulatorStreamH264Encoder();
    ~SimulatorStreamH264Encoder();
    SimulatorStreamH264Encoder(const SimulatorStreamH264Encoder&) = delete;
    SimulatorStreamH264Encoder& operator=(const SimulatorStreamH264Encoder&) = delete;

    // The expected frame rate, at least 1. x264 cannot change a live
    // session's rate, bit rate or keyframe interval, so a session made for
    // another rate is replaced at its next keyframe (forced, or due by its
    // interval): the frames in between keep the old rate, and the stream
    // never gains a keyframe it would not have had.
    void setFrameRate(std::int32_t framesPerSecond);

    // One access unit for the frame, or nothing (a side below 2 pixels, a
    // session that cannot be made, an encode error, no output). A frame of
    // another size than the session's starts a new session first.
    std::optional<Bytes> encodeFrame(const Picture& picture, bool forceKeyframe);

    // Back to the initial state, keeping the frame rate.
    void resetSession();

    // Set when an H.264 viewer joins; the next frame is then an IDR.
    bool forceKeyframeNext() const;
    void setForceKeyframeNext(bool force);

    std::optional<Bytes> lastIDRAccessUnit() const;
    std::int32_t fps() const;
    // Frames submitted to the current session.
    std::int64_t frameCount() const;

    // Bits per second for frames of width x height at fps: 0.12 bits per
    // pixel per frame, within 400000...8000000.
    static std::int64_t averageBitRate(std::int64_t width, std::int64_t height, std::int32_t fps);

private:
    struct Session;
    // What encodeFrame takes from the locked state for one frame.
    struct Submission {
        std::shared_ptr<Session> session;
        std::int64_t presentationTime = 0;
        bool forceKeyframe = false;
    };

    std::optional<Submission> beginFrame(int width, int height, bool forceKeyframe);
    bool createSession(int width, int height);
    // Whether the frame about to be submitted to the live session would be
    // its keyframe while the session runs at a rate no longer wanted.
    bool rateChangeDueLocked(bool keyframeAsked) const;
    void resetSessionLocked();
    std::optional<Bytes> handleEncodedSample(const Submission& submission, const std::uint8_t* data, std::size_t size,
                                             bool isKeyframe);
    void readParameterSets(x264_t* handle);

    mutable std::mutex lock_;
    // Shared with the frame being encoded, so that a reset from the main
    // actor never closes an x264 session under a running encode.
    std::shared_ptr<Session> session_;
    int width_ = 0;
    int height_ = 0;
    std::int32_t fps_ = 30;
    // The rate and keyframe interval the live session was made with, and
    // its frames since its last keyframe.
    std::int32_t sessionFps_ = 0;
    std::int64_t sessionKeyframeInterval_ = 0;
    std::int64_t framesSinceKeyframe_ = 0;
    std::int64_t frameCount_ = 0;
    std::optional<Bytes> pendingSPS_;
    std::optional<Bytes> pendingPPS_;
    std::optional<Bytes> lastIDRAccessUnit_;
    bool forceKeyframeNext_ = false;
};

}  // namespace velto
