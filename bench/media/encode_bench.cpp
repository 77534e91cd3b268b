// Our frame encoding on a moving 1280x720 test pattern, and the same frames
// as raw BGRX for an outside encoder to take from a pipe.
//
//   encode_bench encode <frames> <fps>   encodes H.264 through our classes and
//                                        prints "cpu_ms_per_frame=... bytes=..."
//   encode_bench raw <frames>            writes the frames to standard output
//
// Only the encode step is timed (CPU time of this thread); drawing the
// pattern is not.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MacAmbervaleKit/media/SimulatorFrameEncoder.hpp"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kStride = kWidth * 4;

// Colour bars over the top half, a scrolling striped gradient below them
// (detail that moves every frame, as scrolled text does) and a box that
// crosses the picture.
class Pattern {
public:
    Pattern() : pixels_(static_cast<std::size_t>(kStride) * kHeight) {}

    const std::vector<std::uint8_t>& frame(int n) {
        static const std::uint8_t bars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                                {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
        for (int y = 0; y < kHeight; ++y) {
            std::uint8_t* row = &pixels_[static_cast<std::size_t>(y) * kStride];
            for (int x = 0; x < kWidth; ++x) {
                std::uint8_t* p = row + x * 4;
                if (y < kHeight / 2) {
                    std::memcpy(p, bars[x * 8 / kWidth], 3);
                } else {
                    int u = x + n * 4;
                    bool stripe = ((u / 3) ^ (y / 5)) % 7 == 0;
                    p[0] = static_cast<std::uint8_t>(stripe ? 20 : (u + y) & 0xFF);
                    p[1] = static_cast<std::uint8_t>(stripe ? 20 : (u * 2) & 0xFF);
                    p[2] = static_cast<std::uint8_t>(stripe ? 20 : (y * 2) & 0xFF);
                }
                p[3] = 0;
            }
        }
        int boxX = (n * 7) % (kWidth - 160);
        for (int y = 200; y < 360; ++y) {
            std::memset(&pixels_[static_cast<std::size_t>(y) * kStride + boxX * 4], 0xF0, 160 * 4);
        }
        return pixels_;
    }

private:
    std::vector<std::uint8_t> pixels_;
};

double threadCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int encode(int frames, int fps) {
    Pattern pattern;
    velto::SimulatorFrameEncoder encoder;
    velto::SimulatorStreamH264Encoder h264;
    velto::SimulatorFrameEncoder::Request request;
    request.maxEdge = 1400;
    request.wantH264 = true;
    double cpu = 0;
    std::size_t bytes = 0;
    for (int n = 0; n < frames; ++n) {
        const auto& pixels = pattern.frame(n);
        h264.setFrameRate(fps);
        double start = threadCPUSeconds();
        auto result = encoder.encode({pixels.data(), kWidth, kHeight, kStride}, request, h264);
        cpu += threadCPUSeconds() - start;
        if (!result || !result->h264) {
            std::fprintf(stderr, "frame %d produced no access unit\n", n);
            return 1;
        }
        bytes += result->h264->size();
    }
    std::printf("cpu_ms_per_frame=%.4f bytes=%zu average_bit_rate=%lld\n", cpu * 1000 / frames, bytes,
                static_cast<long long>(velto::SimulatorStreamH264Encoder::averageBitRate(kWidth, kHeight, fps)));
    return 0;
}

int writeRaw(int frames) {
    Pattern pattern;
    for (int n = 0; n < frames; ++n) {
        const auto& pixels = pattern.frame(n);
        std::size_t written = 0;
        while (written < pixels.size()) {
            ssize_t r = ::write(STDOUT_FILENO, pixels.data() + written, pixels.size() - written);
            if (r <= 0) return 1;
            written += static_cast<std::size_t>(r);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "encode" && argc == 4) return encode(std::atoi(argv[2]), std::atoi(argv[3]));
    if (mode == "raw" && argc == 3) return writeRaw(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: encode_bench encode <frames> <fps> | raw <frames>\n");
    return 2;
}
