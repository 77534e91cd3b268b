#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "MacAmbervaleKit/media/SimulatorStreamH264Encoder.hpp"
#include "protocol/wire/Bytes.hpp"

namespace velto {

// The pixel work of one encode: a simulator window cut down to the device
// screen, the long edge limited, and the result as a JPEG file and/or an
// H.264 access unit. One per engine, used on its encode thread only. The
// working pictures (scaled copy, I420 planes, JPEG scratch) are kept and
// reused, so after the first frame of a size only the bytes handed out are
// new memory.
class SimulatorFrameEncoder {
public:
    // A captured picture: 4 bytes per pixel in B, G, R, X order, rows from
    // the top down, `stride` bytes apart.
    struct Image {
        const std::uint8_t* pixels = nullptr;
        int width = 0;
        int height = 0;
        int stride = 0;
    };

    struct Request {
        std::int64_t maxEdge = 0;
        bool wantJPEG = false;
        bool wantH264 = false;
        bool forceKeyframe = false;
        // 0...1; the JPEG quality is this x 100, rounded.
        double jpegQuality = 0;
        // The simulator's screen size in pixels; 0 (a window or display
        // target) means no crop.
        double guestWidth = 0;
        double guestHeight = 0;
    };

    struct Result {
        std::optional<Bytes> jpeg;
        // One Annex B access unit.
        std::optional<Bytes> h264;
        int width = 0;
        int height = 0;
    };

    SimulatorFrameEncoder();
    ~SimulatorFrameEncoder();
    SimulatorFrameEncoder(const SimulatorFrameEncoder&) = delete;
    SimulatorFrameEncoder& operator=(const SimulatorFrameEncoder&) = delete;

    // Absent when the picture is smaller than 2 x 2 after crop and scale, or
    // when neither codec produced anything.
    std::optional<Result> encode(const Image& image, const Request& request, SimulatorStreamH264Encoder& h264Encoder);

private:
    std::optional<Image> resized(const Image& source, int width, int height);
    std::optional<Bytes> jpeg(const Image& image, double quality);
    std::optional<Bytes> h264(const Image& image, bool forceKeyframe, SimulatorStreamH264Encoder& h264Encoder);

    void* compressor_ = nullptr;
    std::vector<std::uint8_t> scaled_;
    std::vector<std::uint8_t> planes_;
    unsigned char* jpegScratch_ = nullptr;
    unsigned long jpegScratchSize_ = 0;
};

}  // namespace velto
