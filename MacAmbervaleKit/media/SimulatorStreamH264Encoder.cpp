#include "MacAmbervaleKit/media/SimulatorStreamH264Encoder.hpp"

#include <stdint.h>

#include <algorithm>
#include <string>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/media/H264AnnexB.hpp"
#include "MacAmbervaleKit/media/MediaCodecLibraries.hpp"

namespace velto {

namespace {

constexpr const char* kMediaLogCategory = "media";
constexpr std::int64_t kLowestBitRate = 400000;
constexpr std::int64_t kHighestBitRate = 8000000;
constexpr double kBitsPerPixelPerFrame = 0.12;
constexpr int kLongestKeyframeInterval = 60;
constexpr int kKeyframeIntervalSeconds = 2;
// libyuv's BGRA to I420 writes BT.601 video range; say so in the stream so
// decoders convert back with the same matrix.
constexpr int kColourMatrixBT601 = 6;

int keyframeInterval(std::int32_t fps) { return std::min(kLongestKeyframeInterval, kKeyframeIntervalSeconds * fps); }

x264_param_t sessionParameters(int width, int height, std::int32_t fps, int& status) {
    x264_param_t param;
    status = codecs().x264_param_default_preset(&param, "ultrafast", "zerolatency");
    if (status < 0) return param;
    param.i_log_level = X264_LOG_NONE;
    param.i_threads = 1;
    param.b_sliced_threads = 0;
    param.i_width = width;
    param.i_height = height;
    param.i_csp = X264_CSP_I420;
    param.vui.i_colmatrix = kColourMatrixBT601;
    // A constant rate: presentation times count frames. Rate control by
    // timestamps would hold every frame back until the next one arrives.
    param.i_fps_num = static_cast<std::uint32_t>(fps);
    param.i_fps_den = 1;
    param.b_vfr_input = 0;
    param.i_keyint_max = keyframeInterval(fps);
    int kilobits = static_cast<int>(SimulatorStreamH264Encoder::averageBitRate(width, height, fps) / 1000);
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = kilobits;
    param.rc.i_vbv_max_bitrate = kilobits;
    param.rc.i_vbv_buffer_size = kilobits;
    // Length-prefixed units, and the parameter sets only through
    // x264_encoder_headers, so the output is walked and fronted exactly as
    // for any length-prefixed encoder.
    param.b_annexb = 0;
    param.b_repeat_headers = 0;
    status = codecs().x264_param_apply_profile(&param, "baseline");
    return param;
}

// One NAL unit of x264_encoder_headers without its 4-byte length.
Bytes unitWithoutLength(const x264_nal_t& nal) {
    if (nal.i_payload <= 4) return {};
    return Bytes(nal.p_payload + 4, nal.p_payload + nal.i_payload);
}

}  // namespace

struct SimulatorStreamH264Encoder::Session {
    explicit Session(x264_t* handle) : handle(handle) {}
    ~Session() { codecs().x264_encoder_close(handle); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    x264_t* const handle;
};

SimulatorStreamH264Encoder::SimulatorStreamH264Encoder() = default;
SimulatorStreamH264Encoder::~SimulatorStreamH264Encoder() = default;

void SimulatorStreamH264Encoder::setFrameRate(std::int32_t framesPerSecond) {
    std::lock_guard guard(lock_);
    fps_ = std::max<std::int32_t>(1, framesPerSecond);
}

std::optional<Bytes> SimulatorStreamH264Encoder::encodeFrame(const Picture& picture, bool forceKeyframe) {
    if (picture.width < 2 || picture.height < 2) return std::nullopt;
    std::optional<Submission> submission = beginFrame(picture.width, picture.height, forceKeyframe);
    if (!submission) return std::nullopt;

    // x264 only reads the planes; its picture type simply lacks const.
    x264_picture_t input;
    codecs().x264_picture_init(&input);
    input.img.i_csp = X264_CSP_I420;
    input.img.i_plane = 3;
    input.img.plane[0] = const_cast<std::uint8_t*>(picture.y);
    input.img.plane[1] = const_cast<std::uint8_t*>(picture.u);
    input.img.plane[2] = const_cast<std::uint8_t*>(picture.v);
    input.img.i_stride[0] = picture.strideY;
    input.img.i_stride[1] = picture.strideU;
    input.img.i_stride[2] = picture.strideV;
    input.i_pts = submission->presentationTime;
    input.i_type = submission->forceKeyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;

    x264_nal_t* units = nullptr;
    int unitCount = 0;
    x264_picture_t output;
    int size = codecs().x264_encoder_encode(submission->session->handle, &units, &unitCount, &input, &output);
    // Zero latency, no lookahead and one thread: a frame's output comes out
    // of this very call, or there is none for it.
    if (size <= 0 || unitCount <= 0) return std::nullopt;
    // x264 lays the units of one call out back to back.
    return handleEncodedSample(*submission, units[0].p_payload, static_cast<std::size_t>(size), output.b_keyframe != 0);
}

std::optional<SimulatorStreamH264Encoder::Submission> SimulatorStreamH264Encoder::beginFrame(int width, int height,
                                                                                            bool forceKeyframe) {
    std::lock_guard guard(lock_);
    const bool keyframeAsked = forceKeyframe || forceKeyframeNext_;
    if (!session_ || width != width_ || height != height_ || rateChangeDueLocked(keyframeAsked)) {
        resetSessionLocked();
        if (!createSession(width, height)) return std::nullopt;
    }
    // Read before the frame is encoded: x264_encoder_headers reuses the
    // buffer that x264_encoder_encode hands its output in.
    if (!pendingSPS_ || !pendingPPS_) readParameterSets(session_->handle);
    frameCount_ += 1;
    Submission submission{session_, frameCount_, keyframeAsked};
    forceKeyframeNext_ = false;
    return submission;
}

// x264 makes an IDR of the frame that reaches the session's keyframe
// interval; the frame that would be one starts the new session instead.
bool SimulatorStreamH264Encoder::rateChangeDueLocked(bool keyframeAsked) const {
    if (!session_ || sessionFps_ == fps_) return false;
    return keyframeAsked || framesSinceKeyframe_ + 1 >= sessionKeyframeInterval_;
}

bool SimulatorStreamH264Encoder::createSession(int width, int height) {
    int status = 0;
    x264_param_t param = sessionParameters(width, height, fps_, status);
    if (status < 0) {
        AmbervaleFileLogger::logLine("h264 session create failed status=" + std::to_string(status), kMediaLogCategory);
        return false;
    }
    x264_t* handle = codecs().x264_encoder_open(&param);
    if (!handle) {
        AmbervaleFileLogger::logLine("h264 prepare failed status=-1", kMediaLogCategory);
        return false;
    }
    session_ = std::make_shared<Session>(handle);
    width_ = width;
    height_ = height;
    sessionFps_ = fps_;
    sessionKeyframeInterval_ = keyframeInterval(fps_);
    framesSinceKeyframe_ = 0;
    AmbervaleFileLogger::logLine("h264 encoder ready " + std::to_string(width) + "x" + std::to_string(height) + " @" +
                                     std::to_string(fps_),
                                 kMediaLogCategory);
    return true;
}

std::optional<Bytes> SimulatorStreamH264Encoder::handleEncodedSample(const Submission& submission,
                                                                     const std::uint8_t* data, std::size_t size,
                                                                     bool isKeyframe) {
    std::lock_guard guard(lock_);
    // Reset or replaced while this frame was encoded: its units belong to a
    // stream whose parameter sets and cached IDR were just forgotten.
    if (session_ != submission.session) return std::nullopt;
    framesSinceKeyframe_ = isKeyframe ? 0 : framesSinceKeyframe_ + 1;
    H264AnnexB::Conversion conversion =
        H264AnnexB::fromLengthPrefixed({data, size}, isKeyframe, pendingSPS_, pendingPPS_);
    if (conversion.output.empty()) return std::nullopt;
    if (conversion.holdsIDR) lastIDRAccessUnit_ = conversion.output;
    return std::move(conversion.output);
}

void SimulatorStreamH264Encoder::readParameterSets(x264_t* handle) {
    pendingSPS_.reset();
    pendingPPS_.reset();
    x264_nal_t* units = nullptr;
    int unitCount = 0;
    if (codecs().x264_encoder_headers(handle, &units, &unitCount) < 0) return;
    for (int i = 0; i < unitCount; ++i) {
        Bytes unit = unitWithoutLength(units[i]);
        if (unit.empty()) continue;
        if (units[i].i_type == NAL_SPS) pendingSPS_ = std::move(unit);
        if (units[i].i_type == NAL_PPS) pendingPPS_ = std::move(unit);
    }
}

void SimulatorStreamH264Encoder::resetSession() {
    std::lock_guard guard(lock_);
    resetSessionLocked();
}

void SimulatorStreamH264Encoder::resetSessionLocked() {
    session_.reset();
    width_ = 0;
    height_ = 0;
    pendingSPS_.reset();
    pendingPPS_.reset();
    lastIDRAccessUnit_.reset();
    frameCount_ = 0;
    forceKeyframeNext_ = false;
    sessionFps_ = 0;
    sessionKeyframeInterval_ = 0;
    framesSinceKeyframe_ = 0;
}

bool SimulatorStreamH264Encoder::forceKeyframeNext() const {
    std::lock_guard guard(lock_);
    return forceKeyframeNext_;
}

void SimulatorStreamH264Encoder::setForceKeyframeNext(bool force) {
    std::lock_guard guard(lock_);
    forceKeyframeNext_ = force;
}

std::optional<Bytes> SimulatorStreamH264Encoder::lastIDRAccessUnit() const {
    std::lock_guard guard(lock_);
    return lastIDRAccessUnit_;
}

std::int32_t SimulatorStreamH264Encoder::fps() const {
    std::lock_guard guard(lock_);
    return fps_;
}

std::int64_t SimulatorStreamH264Encoder::frameCount() const {
    std::lock_guard guard(lock_);
    return frameCount_;
}

std::int64_t SimulatorStreamH264Encoder::averageBitRate(std::int64_t width, std::int64_t height, std::int32_t fps) {
    double pixels = static_cast<double>(std::max<std::int64_t>(1, width * height));
    double bits = static_cast<double>(std::max<std::int32_t>(1, fps)) * (pixels * kBitsPerPixelPerFrame);
    if (bits >= static_cast<double>(kHighestBitRate)) return kHighestBitRate;
    return std::max(kLowestBitRate, static_cast<std::int64_t>(bits));
}

}  // namespace velto
