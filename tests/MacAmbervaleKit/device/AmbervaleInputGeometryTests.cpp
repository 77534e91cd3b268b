#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "MacAmbervaleKit/device/AmbervaleInputGeometry.hpp"

namespace velto {
namespace {

TEST(AmbervaleInputGeometry, MapsPointsAsTheFrameAndScreenRequire) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const AmbervaleInputGeometry zero = AmbervaleInputGeometry::zero();
    const AmbervaleInputGeometry inset{390, 844, 1170, 2532, true};
    const AmbervaleInputGeometry landscapeFrame{1000, 500, 1170, 2532, false};
    const AmbervaleInputGeometry landscapeScreen{500, 1000, 2532, 1170, false};
    const AmbervaleInputGeometry nearlySquare{1000, 950, 1170, 2532, false};
    const AmbervaleInputGeometry thinFrame{2, 500, 1170, 2532, false};
    struct Case {
        const char* name;
        AmbervaleInputGeometry geometry;
        double x, y, wantX, wantY;
    };
    const Case cases[] = {
        {"zero clamps", zero, -0.5, 1.7, 0, 1},
        {"zero NaN", zero, nan, 0.3, 0, 0.3},
        {"inset below strip", inset, 0.4, 0.01, 0.4, 0},
        {"inset bottom", inset, 0.4, 1, 0.4, 0.978},
        {"inset middle", inset, 0.4, 0.5, 0.4, 0.478},
        {"landscape frame, portrait screen", landscapeFrame, 0.25, 0.75, 0.75, 0.75},
        {"portrait frame, landscape screen", landscapeScreen, 0.25, 0.75, 0.25, 0.25},
        {"within the ratio", nearlySquare, 0.25, 0.75, 0.25, 0.75},
        {"frame too small to judge", thinFrame, 0.25, 0.75, 0.25, 0.75},
    };
    for (const auto& c : cases) {
        const auto [x, y] = c.geometry.mapNormalisedPoint(c.x, c.y);
        EXPECT_DOUBLE_EQ(x, c.wantX) << c.name;
        EXPECT_NEAR(y, c.wantY, 1e-12) << c.name;
    }
}

}  // namespace
}  // namespace velto
