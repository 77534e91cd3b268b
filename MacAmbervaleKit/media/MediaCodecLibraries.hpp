#pragma once

#include <stdint.h>

#include <libyuv.h>
#include <turbojpeg.h>

extern "C" {
#include <x264.h>
}

namespace velto {

// The encoders' codec libraries (turbojpeg, libyuv, x264), opened the first
// time a picture is encoded: a host that streams nothing never maps them,
// and a window's start no longer waits for their symbols to be bound.
// get() throws std::runtime_error when one cannot be opened.
class MediaCodecLibraries {
public:
    static const MediaCodecLibraries& get();

    decltype(&::tjInitCompress) tjInitCompress = nullptr;
    decltype(&::tjCompress2) tjCompress2 = nullptr;
    decltype(&::tjBufSize) tjBufSize = nullptr;
    decltype(&::tjAlloc) tjAlloc = nullptr;
    decltype(&::tjFree) tjFree = nullptr;
    decltype(&::tjDestroy) tjDestroy = nullptr;

    decltype(&libyuv::ARGBScale) ARGBScale = nullptr;
    decltype(&libyuv::ARGBToI420) ARGBToI420 = nullptr;

    decltype(&::x264_param_default_preset) x264_param_default_preset = nullptr;
    decltype(&::x264_param_apply_profile) x264_param_apply_profile = nullptr;
    decltype(&::x264_picture_init) x264_picture_init = nullptr;
    // x264's header names its open function after the library's build.
    decltype(&::x264_encoder_open) x264_encoder_open = nullptr;
    decltype(&::x264_encoder_headers) x264_encoder_headers = nullptr;
    decltype(&::x264_encoder_encode) x264_encoder_encode = nullptr;
    decltype(&::x264_encoder_close) x264_encoder_close = nullptr;

private:
    MediaCodecLibraries();
};

inline const MediaCodecLibraries& codecs() { return MediaCodecLibraries::get(); }

}  // namespace velto
