#include "MacAmbervaleKit/media/SimulatorFrameEncoder.hpp"

#include <algorithm>
#include <cmath>

#include "MacAmbervaleKit/media/MediaCodecLibraries.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamGeometry.hpp"

namespace velto {

namespace {

constexpr int kBytesPerPixel = 4;

// A part of a picture in whole pixels, rows counted from the top.
struct PixelRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

int wholePixels(double value) { return static_cast<int>(std::clamp(std::round(value), 0.0, 1.0e9)); }

// The device screen inside a Simulator window, or the whole picture. The
// geometry is worked out with y upwards; rows run top-down, so a rectangle
// starting y pixels above the bottom starts at row H - (y + height).
PixelRect screenArea(const SimulatorFrameEncoder::Image& image, const SimulatorFrameEncoder::Request& request) {
    PixelRect whole{0, 0, image.width, image.height};
    if (!(request.guestWidth > 1 && request.guestHeight > 1)) return whole;
    StreamRect extent{0, 0, static_cast<double>(image.width), static_cast<double>(image.height)};
    auto guest = SimulatorStreamGeometry::orientedGuestSize(extent, request.guestWidth, request.guestHeight);
    StreamRect screen = SimulatorStreamGeometry::simulatorScreenRect(extent, guest.width, guest.height);
    if (screen == extent) return whole;
    int left = std::min(wholePixels(screen.x), image.width);
    int bottom = std::min(wholePixels(screen.y), image.height);
    int width = std::min(wholePixels(screen.width), image.width - left);
    int height = std::min(wholePixels(screen.height), image.height - bottom);
    return {left, image.height - (bottom + height), width, height};
}

SimulatorFrameEncoder::Image cropped(const SimulatorFrameEncoder::Image& image, const PixelRect& area) {
    const std::uint8_t* origin =
        image.pixels + static_cast<std::ptrdiff_t>(area.top) * image.stride + area.left * kBytesPerPixel;
    return {origin, area.width, area.height, image.stride};
}

// The encoded size: the long edge limited to maxEdge, then each side rounded
// down to even, which 4:2:0 chroma needs.
std::pair<int, int> encodedSize(int width, int height, std::int64_t maxEdge) {
    double longEdge = std::max(width, height);
    double w = width;
    double h = height;
    if (longEdge > static_cast<double>(maxEdge) && longEdge > 1) {
        double scale = static_cast<double>(maxEdge) / longEdge;
        w = std::round(w * scale);
        h = std::round(h * scale);
    }
    return {static_cast<int>(w) & ~1, static_cast<int>(h) & ~1};
}

}  // namespace

SimulatorFrameEncoder::SimulatorFrameEncoder() : compressor_(codecs().tjInitCompress()) {}

SimulatorFrameEncoder::~SimulatorFrameEncoder() {
    if (jpegScratch_) codecs().tjFree(jpegScratch_);
    if (compressor_) codecs().tjDestroy(compressor_);
}

std::optional<SimulatorFrameEncoder::Result> SimulatorFrameEncoder::encode(const Image& image, const Request& request,
                                                                          SimulatorStreamH264Encoder& h264Encoder) {
    if (!image.pixels || image.width < 2 || image.height < 2) return std::nullopt;
    Image screen = cropped(image, screenArea(image, request));
    auto [width, height] = encodedSize(screen.width, screen.height, request.maxEdge);
    if (width < 2 || height < 2) return std::nullopt;
    std::optional<Image> frame = resized(screen, width, height);
    if (!frame) return std::nullopt;

    Result result;
    result.width = width;
    result.height = height;
    if (request.wantJPEG) result.jpeg = jpeg(*frame, request.jpegQuality);
    if (request.wantH264) result.h264 = h264(*frame, request.forceKeyframe, h264Encoder);
    if (!result.jpeg && !result.h264) return std::nullopt;
    return result;
}

// The picture at width x height: the source itself, less an odd last row or
// column, when no scaling is needed; otherwise a bilinear copy.
std::optional<SimulatorFrameEncoder::Image> SimulatorFrameEncoder::resized(const Image& source, int width, int height) {
    if (width == (source.width & ~1) && height == (source.height & ~1)) return Image{source.pixels, width, height, source.stride};
    int stride = width * kBytesPerPixel;
    scaled_.resize(static_cast<std::size_t>(stride) * height);
    int status = codecs().ARGBScale(source.pixels, source.stride, source.width, source.height, scaled_.data(), stride,
                                   width, height, libyuv::kFilterBilinear);
    if (status != 0) return std::nullopt;
    return Image{scaled_.data(), width, height, stride};
}

std::optional<Bytes> SimulatorFrameEncoder::jpeg(const Image& image, double quality) {
    if (!compressor_) return std::nullopt;
    unsigned long needed = codecs().tjBufSize(image.width, image.height, TJSAMP_420);
    if (needed > jpegScratchSize_) {
        if (jpegScratch_) codecs().tjFree(jpegScratch_);
        jpegScratch_ = codecs().tjAlloc(static_cast<int>(needed));
        jpegScratchSize_ = jpegScratch_ ? needed : 0;
        if (!jpegScratch_) return std::nullopt;
    }
    unsigned long size = jpegScratchSize_;
    int percent = std::clamp(static_cast<int>(std::lround(quality * 100)), 1, 100);
    int status = codecs().tjCompress2(compressor_, image.pixels, image.width, image.stride, image.height, TJPF_BGRX,
                             &jpegScratch_, &size, TJSAMP_420, percent, TJFLAG_NOREALLOC);
    if (status != 0 || size == 0) return std::nullopt;
    return Bytes(jpegScratch_, jpegScratch_ + size);
}

std::optional<Bytes> SimulatorFrameEncoder::h264(const Image& image, bool forceKeyframe,
                                                 SimulatorStreamH264Encoder& h264Encoder) {
    int chromaWidth = image.width / 2;
    int chromaHeight = image.height / 2;
    std::size_t lumaSize = static_cast<std::size_t>(image.width) * image.height;
    std::size_t chromaSize = static_cast<std::size_t>(chromaWidth) * chromaHeight;
    planes_.resize(lumaSize + 2 * chromaSize);
    std::uint8_t* y = planes_.data();
    std::uint8_t* u = y + lumaSize;
    std::uint8_t* v = u + chromaSize;
    // libyuv names formats by their 32-bit word; B, G, R, X in memory is its ARGB.
    if (codecs().ARGBToI420(image.pixels, image.stride, y, image.width, u, chromaWidth, v, chromaWidth, image.width,
                           image.height) != 0) {
        return std::nullopt;
    }
    SimulatorStreamH264Encoder::Picture picture{y, u, v, image.width, chromaWidth, chromaWidth, image.width, image.height};
    return h264Encoder.encodeFrame(picture, forceKeyframe);
}

}  // namespace velto
