#include "MacAmbervaleKit/media/MediaCodecLibraries.hpp"

#include <string>

#include "platform/LoadedLibrary.hpp"

namespace velto {
namespace {

#define VELTO_BUILD_TEXT(build) #build
#define VELTO_BUILD(build) VELTO_BUILD_TEXT(build)

// The runtime names of the libraries the headers describe.
constexpr const char* kTurboJPEG = "libturbojpeg.so.0";
constexpr const char* kYUV = "libyuv.so.0";
constexpr const char* kX264 = "libx264.so." VELTO_BUILD(X264_BUILD);
constexpr const char* kX264Open = "x264_encoder_open_" VELTO_BUILD(X264_BUILD);

}  // namespace

MediaCodecLibraries::MediaCodecLibraries() {
    const LoadedLibrary jpeg(kTurboJPEG);
    jpeg.find(tjInitCompress, "tjInitCompress");
    jpeg.find(tjCompress2, "tjCompress2");
    jpeg.find(tjBufSize, "tjBufSize");
    jpeg.find(tjAlloc, "tjAlloc");
    jpeg.find(tjFree, "tjFree");
    jpeg.find(tjDestroy, "tjDestroy");

    const LoadedLibrary yuv(kYUV);
    yuv.find(ARGBScale, "ARGBScale");
    yuv.find(ARGBToI420, "ARGBToI420");

    const LoadedLibrary x264(kX264);
    x264.find(x264_param_default_preset, "x264_param_default_preset");
    x264.find(x264_param_apply_profile, "x264_param_apply_profile");
    x264.find(x264_picture_init, "x264_picture_init");
    x264.find(x264_encoder_open, kX264Open);
    x264.find(x264_encoder_headers, "x264_encoder_headers");
    x264.find(x264_encoder_encode, "x264_encoder_encode");
    x264.find(x264_encoder_close, "x264_encoder_close");
}

const MediaCodecLibraries& MediaCodecLibraries::get() {
    // A constructor that throws leaves the static unset, so the next call tries again.
    static const MediaCodecLibraries libraries;
    return libraries;
}

}  // namespace velto
