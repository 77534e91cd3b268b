#pragma once

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>

#include "MacAmbervaleKit/media/SimulatorFrameEncoder.hpp"
#include "protocol/wire/Bytes.hpp"

namespace velto::test {

using RGB = std::array<int, 3>;

// Eight saturated bars, left to right. Any swap of channels or mirror of the
// picture moves a colour onto a bar where another is expected.
inline const std::array<RGB, 8> kBars{{{255, 255, 255},
                                       {255, 255, 0},
                                       {0, 255, 255},
                                       {0, 255, 0},
                                       {255, 0, 255},
                                       {255, 0, 0},
                                       {0, 0, 255},
                                       {0, 0, 0}}};

// A captured picture as the capture layer hands it over: B, G, R, X bytes,
// rows top-down, with padding after each row so a stride mix-up shows.
struct BGRXPicture {
    static constexpr int kRowPadding = 16;

    BGRXPicture(int width, int height, RGB fill = {0, 0, 0})
        : width(width), height(height), stride(width * 4 + kRowPadding),
          pixels(static_cast<std::size_t>(stride) * height, 0xEE) {
        fillRect(0, 0, width, height, fill);
    }

    // Rows counted from the top.
    void fillRect(int left, int top, int w, int h, RGB colour) {
        for (int row = std::max(0, top); row < std::min(height, top + h); ++row) {
            for (int col = std::max(0, left); col < std::min(width, left + w); ++col) {
                std::uint8_t* p = &pixels[static_cast<std::size_t>(row) * stride + col * 4];
                p[0] = static_cast<std::uint8_t>(colour[2]);
                p[1] = static_cast<std::uint8_t>(colour[1]);
                p[2] = static_cast<std::uint8_t>(colour[0]);
                p[3] = 0x5A;  // X: whatever the server left there
            }
        }
    }

    // kBars across the full width, from row `top` down for `h` rows.
    void drawBars(int top, int h) {
        for (int i = 0; i < 8; ++i) {
            int left = width * i / 8;
            fillRect(left, top, width * (i + 1) / 8 - left, h, kBars[i]);
        }
    }

    SimulatorFrameEncoder::Image image() const { return {pixels.data(), width, height, stride}; }

    int width;
    int height;
    int stride;
    std::vector<std::uint8_t> pixels;
};

struct RGBImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    RGB at(int x, int y) const {
        const std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

inline std::optional<RGBImage> decodeJPEG(const Bytes& jpeg) {
    tjhandle handle = tjInitDecompress();
    RGBImage image;
    int subsampling = 0;
    int colourspace = 0;
    bool ok = tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &image.width, &image.height, &subsampling,
                                  &colourspace) == 0;
    if (ok) {
        image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 3);
        ok = tjDecompress2(handle, jpeg.data(), jpeg.size(), image.pixels.data(), image.width, 0, image.height,
                           TJPF_RGB, 0) == 0;
    }
    tjDestroy(handle);
    if (!ok) return std::nullopt;
    return image;
}

inline bool near(const RGB& a, const RGB& b, int tolerance = 12) {
    for (int c = 0; c < 3; ++c) {
        if (std::abs(a[c] - b[c]) > tolerance) return false;
    }
    return true;
}

inline std::string text(const RGB& c) {
    std::ostringstream out;
    out << "(" << c[0] << "," << c[1] << "," << c[2] << ")";
    return out.str();
}

// Each bar's centre, on row y, within +-12 per channel.
inline ::testing::AssertionResult barsMatch(const RGBImage& image, int y) {
    for (int i = 0; i < 8; ++i) {
        int x = image.width * (2 * i + 1) / 16;
        RGB seen = image.at(x, y);
        if (!near(seen, kBars[i])) {
            return ::testing::AssertionFailure()
                   << "bar " << i << " at (" << x << "," << y << ") is " << text(seen) << ", expected " << text(kBars[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace velto::test
