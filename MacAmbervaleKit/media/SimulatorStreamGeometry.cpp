#include "MacAmbervaleKit/media/SimulatorStreamGeometry.hpp"

#include <algorithm>
#include <cmath>

namespace velto::SimulatorStreamGeometry {

namespace {

// Sides within this ratio of each other count as the same orientation.
constexpr double kOrientationBand = 1.08;
// Larger than any picture: keeps a wild size from overflowing a conversion.
constexpr double kLargestSide = 1 << 30;

// A size in whole pixels, fraction dropped; NaN and negatives give 0.
std::int64_t truncated(double value) {
    if (!(value > 0)) return 0;
    return static_cast<std::int64_t>(std::min(value, kLargestSide));
}

// Nearest whole pixel, halves away from zero.
std::int64_t rounded(double value) { return truncated(std::round(value)); }

}  // namespace

std::optional<std::int64_t> guestLongEdge(std::string_view targetKind, double guestWidthPx, double guestHeightPx) {
    if (targetKind == "window" || targetKind == "display") return std::nullopt;
    if (!(guestWidthPx > 1) || !(guestHeightPx > 1)) return std::nullopt;
    return truncated(std::max(guestWidthPx, guestHeightPx));
}

std::int64_t effectiveMaxEdge(StreamPerfTier tier, std::optional<std::int64_t> guestLongEdge) {
    std::int64_t tierEdge = StreamPerfTiers::maxEdge(tier);
    if (tier == StreamPerfTier::quality && guestLongEdge) return std::max(tierEdge, *guestLongEdge);
    return tierEdge;
}

PixelSize scaledCaptureSize(std::int64_t maxEdge, double width, double height, double scale) {
    double s = std::max(1.0, scale);
    std::int64_t w = std::max<std::int64_t>(2, truncated(width * s));
    std::int64_t h = std::max<std::int64_t>(2, truncated(height * s));
    std::int64_t longEdge = std::max(w, h);
    if (maxEdge < 2 || maxEdge >= longEdge) return {w, h};
    double r = static_cast<double>(maxEdge) / static_cast<double>(longEdge);
    return {std::max<std::int64_t>(2, rounded(static_cast<double>(w) * r)),
            std::max<std::int64_t>(2, rounded(static_cast<double>(h) * r))};
}

GuestSize orientedGuestSize(const StreamRect& frame, double guestWidth, double guestHeight) {
    if (!(guestWidth > 1 && guestHeight > 1 && frame.width > 2 && frame.height > 2)) return {guestWidth, guestHeight};
    bool portraitDeviceLandscapeFrame =
        guestWidth * kOrientationBand < guestHeight && frame.height * kOrientationBand < frame.width;
    bool landscapeDevicePortraitFrame =
        frame.height > frame.width * kOrientationBand && guestWidth > guestHeight * kOrientationBand;
    if (portraitDeviceLandscapeFrame || landscapeDevicePortraitFrame) return {guestHeight, guestWidth};
    return {guestWidth, guestHeight};
}

namespace {

// The window without its chrome: the title strip at the top, the side and
// bottom insets and a trim under the strip.
StreamRect innerScreenArea(const StreamRect& frame) {
    double strip = std::clamp(0.066 * frame.height, 38.0, 88.0);
    double h1 = std::max(2.0, frame.height - strip);
    double ix = std::min(0.13 * frame.width, std::max(6.0, 0.034 * frame.width));
    double iy = std::min(0.025 * h1, std::max(2.0, 0.008 * h1));
    double top = std::min(0.09 * h1, std::max(7.0, 0.038 * h1));
    return {frame.x + ix, frame.y + iy, std::max(2.0, frame.width - 2 * ix), std::max(2.0, h1 - top - iy)};
}

}  // namespace

StreamRect simulatorScreenRect(const StreamRect& frame, double guestWidth, double guestHeight) {
    if (frame.width <= 2 || frame.height <= 2) return frame;
    StreamRect inner = innerScreenArea(frame);
    double aspect = guestWidth / std::max(1.0, guestHeight);
    bool innerIsWider = inner.height <= 1 ? inner.width > aspect : inner.width / inner.height > aspect;
    if (innerIsWider) {
        double width = aspect * inner.height;
        return {inner.midX() - width / 2, inner.minY(), width, inner.height};
    }
    return {inner.minX(), inner.minY(), inner.width, inner.width / std::max(0.01, aspect)};
}

}  // namespace velto::SimulatorStreamGeometry
