#pragma once

#include <utility>

namespace velto {

// How a point a viewer touched in the streamed picture maps onto the
// simulator's screen: both sizes, and whether the picture has an inset strip
// at its top. With the zero geometry the mapping only clamps.
struct AmbervaleInputGeometry {
    static constexpr double kInsetFraction = 0.022;
    // Sizes within this ratio of each other count as the same orientation.
    static constexpr double kOrientationRatio = 1.08;

    double frameWidth = 0;
    double frameHeight = 0;
    double guestWidthPx = 0;
    double guestHeightPx = 0;
    bool streamFrameInset = false;

    static constexpr AmbervaleInputGeometry zero() { return {}; }

    bool operator==(const AmbervaleInputGeometry&) const = default;

    // Clamps to 0...1 (NaN as 0), drops the inset, and turns the point when
    // the picture and the screen are of opposite orientations.
    std::pair<double, double> mapNormalisedPoint(double x, double y) const;
};

}  // namespace velto
