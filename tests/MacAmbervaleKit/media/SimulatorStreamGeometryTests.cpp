#include "MacAmbervaleKit/media/SimulatorStreamGeometry.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

namespace Geometry = SimulatorStreamGeometry;
using PixelSize = Geometry::PixelSize;
using GuestSize = Geometry::GuestSize;

TEST(SimulatorStreamGeometry, CaptureSizeScalesToPixelsAndLimitsTheLongEdge) {
    struct Case {
        std::int64_t maxEdge;
        double width, height, scale;
        PixelSize expected;
    };
    const Case cases[] = {
        {1400, 1000, 800, 2, {1400, 1120}},  // 2000 x 1600 shrunk by 0.7
        {1400, 600, 400, 2, {1200, 800}},    // already within the limit
        {1, 0.5, 0.5, 0, {2, 2}},            // no usable limit; sides raised to 2
        {800, 1279, 719, 1, {800, 450}},     // 449.73 rounds up
        {1080, 1000, 500, 0.5, {1000, 500}}, // a scale below 1 counts as 1
        {1400, 1400, 700, 1, {1400, 700}},   // exactly the limit stays
        {100, 1000, 1, 1, {100, 2}},         // the short side never drops below 2
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Geometry::scaledCaptureSize(c.maxEdge, c.width, c.height, c.scale), c.expected)
            << c.maxEdge << " " << c.width << "x" << c.height << " @" << c.scale;
    }
}

TEST(SimulatorStreamGeometry, TheQualityTierLetsASimulatorKeepItsOwnLongEdge) {
    auto simulator = Geometry::guestLongEdge("simulator", 1179, 2556);
    ASSERT_EQ(simulator, 2556);
    EXPECT_EQ(Geometry::effectiveMaxEdge(StreamPerfTier::quality, simulator), 2556);
    EXPECT_EQ(Geometry::effectiveMaxEdge(StreamPerfTier::balanced, simulator), 1080);
    EXPECT_EQ(Geometry::effectiveMaxEdge(StreamPerfTier::performance, simulator), 800);
    // A small simulator screen never lowers the quality tier's limit.
    EXPECT_EQ(Geometry::effectiveMaxEdge(StreamPerfTier::quality, Geometry::guestLongEdge("simulator", 320, 480)), 1400);
    auto window = Geometry::guestLongEdge("window", 1179, 2556);
    EXPECT_EQ(window, std::nullopt);
    EXPECT_EQ(Geometry::effectiveMaxEdge(StreamPerfTier::quality, window), 1400);
}

TEST(SimulatorStreamGeometry, EachTierHasItsQualityEdgeAndRate) {
    struct Case {
        StreamPerfTier tier;
        double quality;
        std::int64_t edge;
        std::int32_t rate;
    };
    const Case cases[] = {{StreamPerfTier::quality, 0.52, 1400, 30},
                          {StreamPerfTier::balanced, 0.38, 1080, 24},
                          {StreamPerfTier::performance, 0.26, 800, 20}};
    for (const auto& c : cases) {
        EXPECT_EQ(StreamPerfTiers::jpegQuality(c.tier), c.quality);
        EXPECT_EQ(StreamPerfTiers::maxEdge(c.tier), c.edge);
        EXPECT_EQ(StreamPerfTiers::frameRate(c.tier), c.rate);
    }
}

TEST(SimulatorStreamGeometry, GuestLongEdgeNeedsBothSidesAndASimulatorTarget) {
    struct Case {
        const char* kind;
        double width, height;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {"simulator", 1179.9, 2556.7, 2556}, {"simulator", 0, 2556, std::nullopt}, {"simulator", 2556, 1, std::nullopt},
        {"display", 1179, 2556, std::nullopt}, {"", 390, 844, 844},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Geometry::guestLongEdge(c.kind, c.width, c.height), c.expected) << c.kind << " " << c.width;
    }
}

TEST(SimulatorStreamGeometry, GuestSizeTurnsOnlyForClearlyOppositeOrientations) {
    struct Case {
        StreamRect frame;
        double width, height;
        GuestSize expected;
    };
    const Case cases[] = {
        {{0, 0, 2000, 1000}, 1179, 2556, {2556, 1179}},  // portrait device, landscape window
        {{0, 0, 1000, 1050}, 1179, 2556, {1179, 2556}},  // within the 1.08 band
        {{0, 0, 1000, 2000}, 2556, 1179, {1179, 2556}},  // landscape device, portrait window
        {{0, 0, 1000, 2000}, 1179, 2556, {1179, 2556}},  // already alike
        {{0, 0, 2, 1000}, 1179, 2556, {1179, 2556}},     // frame too small to judge
        {{0, 0, 2000, 1000}, 1, 2556, {1, 2556}},        // guest size unknown
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Geometry::orientedGuestSize(c.frame, c.width, c.height), c.expected)
            << c.frame.width << "x" << c.frame.height;
    }
}

TEST(SimulatorStreamGeometry, ScreenRectDropsTheChromeAndFitsTheGuestAspect) {
    StreamRect rect = Geometry::simulatorScreenRect({0, 0, 1000, 2000}, 1179, 2556);
    EXPECT_NEAR(rect.x, 79.313, 0.001);
    EXPECT_NEAR(rect.y, 15.296, 0.001);
    EXPECT_NEAR(rect.width, 841.374, 0.001);
    EXPECT_NEAR(rect.height, 1824.048, 0.001);
}

TEST(SimulatorStreamGeometry, AGuestWiderThanTheInnerAreaKeepsItsWidthAndFollowsTheOrigin) {
    // 1000 x 1000 at (10, 20): strip 66, insets 34 at the sides, 7.472 at the
    // bottom, a 35.492 trim at the top: inner area 932 x 891.036.
    StreamRect rect = Geometry::simulatorScreenRect({10, 20, 1000, 1000}, 4000, 1000);
    EXPECT_DOUBLE_EQ(rect.x, 10 + 34);
    EXPECT_DOUBLE_EQ(rect.y, 20 + 7.472);
    EXPECT_DOUBLE_EQ(rect.width, 932);
    EXPECT_DOUBLE_EQ(rect.height, 932.0 / 4);
}

TEST(SimulatorStreamGeometry, ATinyFrameIsLeftAsItIs) {
    for (StreamRect frame : {StreamRect{5, 6, 2, 100}, StreamRect{5, 6, 100, 2}, StreamRect{0, 0, 0, 0}}) {
        EXPECT_EQ(Geometry::simulatorScreenRect(frame, 1179, 2556), frame);
    }
}

}  // namespace
}  // namespace velto
