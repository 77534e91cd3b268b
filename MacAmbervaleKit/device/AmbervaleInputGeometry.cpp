#include "MacAmbervaleKit/device/AmbervaleInputGeometry.hpp"

#include <algorithm>
#include <cmath>

namespace velto {
namespace {

double clampedUnit(double value) { return std::isnan(value) ? 0 : std::clamp(value, 0.0, 1.0); }

}  // namespace

std::pair<double, double> AmbervaleInputGeometry::mapNormalisedPoint(double x, double y) const {
    const double px = clampedUnit(x);
    double py = clampedUnit(y);
    if (streamFrameInset) py = std::max(0.0, py - kInsetFraction);
    const bool sized = frameWidth > 2 && frameHeight > 2 && guestWidthPx > 1 && guestHeightPx > 1;
    if (sized) {
        const bool frameLandscape = frameWidth > frameHeight * kOrientationRatio;
        const bool framePortrait = frameHeight > frameWidth * kOrientationRatio;
        const bool screenPortrait = guestHeightPx > guestWidthPx * kOrientationRatio;
        const bool screenLandscape = guestWidthPx > guestHeightPx * kOrientationRatio;
        if (frameLandscape && screenPortrait) return {py, 1 - px};
        if (framePortrait && screenLandscape) return {1 - py, px};
    }
    return {px, py};
}

}  // namespace velto
