#include "MacAmbervaleKit/media/SimulatorStreamH264Encoder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <sstream>
#include <vector>

#include "MacAmbervaleKit/media/H264AnnexB.hpp"
#include "platform/ProcessRunner.hpp"
#include "support/LogCapture.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

// A flat I420 picture whose brightness changes with `shade`.
struct I420Picture {
    I420Picture(int width, int height, std::uint8_t shade)
        : width(width), height(height), planes(static_cast<std::size_t>(width) * height * 3 / 2, 128) {
        std::fill(planes.begin(), planes.begin() + static_cast<std::ptrdiff_t>(width) * height, shade);
    }
    SimulatorStreamH264Encoder::Picture picture() const {
        const std::uint8_t* y = planes.data();
        const std::uint8_t* u = y + static_cast<std::size_t>(width) * height;
        const std::uint8_t* v = u + static_cast<std::size_t>(width / 2) * (height / 2);
        return {y, u, v, width, width / 2, width / 2, width, height};
    }
    int width;
    int height;
    std::vector<std::uint8_t> planes;
};

// NAL unit types of an Annex B access unit, in order.
std::vector<int> nalTypes(const Bytes& accessUnit) {
    std::vector<int> types;
    for (std::size_t i = 0; i + 3 < accessUnit.size(); ++i) {
        if (accessUnit[i] == 0 && accessUnit[i + 1] == 0 && accessUnit[i + 2] == 1) types.push_back(accessUnit[i + 3] & 0x1F);
    }
    return types;
}

bool startsWithParameterSets(const Bytes& accessUnit) {
    auto types = nalTypes(accessUnit);
    return types.size() >= 3 && types[0] == 7 && types[1] == 8 && accessUnit[0] == 0 && accessUnit[1] == 0 &&
           accessUnit[2] == 0 && accessUnit[3] == 1;
}

bool holdsType(const Bytes& accessUnit, int type) {
    auto types = nalTypes(accessUnit);
    return std::find(types.begin(), types.end(), type) != types.end();
}

TEST(SimulatorStreamH264Encoder, BitRateFollowsAreaAndRateWithinItsBounds) {
    struct Case {
        std::int64_t width, height;
        std::int32_t fps;
        std::int64_t expected;
    };
    const Case cases[] = {
        {640, 480, 30, 1105920},  {1280, 720, 30, 3317760}, {1280, 720, 60, 6635520}, {1920, 1080, 30, 7464960},
        {1179, 2556, 30, 8000000}, {320, 240, 20, 400000},  {0, 0, 0, 400000},        {640, 480, -3, 400000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SimulatorStreamH264Encoder::averageBitRate(c.width, c.height, c.fps), c.expected)
            << c.width << "x" << c.height << " @" << c.fps;
    }
}

TEST(SimulatorStreamH264Encoder, FrameRateIsAtLeastOne) {
    SimulatorStreamH264Encoder encoder;
    EXPECT_EQ(encoder.fps(), 30);
    for (auto [given, stored] : {std::pair{0, 1}, {-5, 1}, {1, 1}, {24, 24}}) {
        encoder.setFrameRate(given);
        EXPECT_EQ(encoder.fps(), stored) << given;
    }
}

TEST(SimulatorStreamH264Encoder, TheFirstFrameIsACachedKeyframeWithParameterSetsAndTheNextIsNot) {
    SimulatorStreamH264Encoder encoder;
    I420Picture first(64, 48, 40);
    I420Picture second(64, 48, 90);

    auto keyframe = encoder.encodeFrame(first.picture(), false);
    ASSERT_TRUE(keyframe);
    EXPECT_TRUE(startsWithParameterSets(*keyframe));
    EXPECT_TRUE(H264AnnexB::holdsIDRSlice(*keyframe));
    EXPECT_EQ(encoder.lastIDRAccessUnit(), keyframe);

    auto next = encoder.encodeFrame(second.picture(), false);
    ASSERT_TRUE(next);
    EXPECT_FALSE(holdsType(*next, 7));
    EXPECT_FALSE(holdsType(*next, 8));
    EXPECT_FALSE(H264AnnexB::holdsIDRSlice(*next));
    EXPECT_EQ(encoder.lastIDRAccessUnit(), keyframe);
    EXPECT_EQ(encoder.frameCount(), 2);
}

TEST(SimulatorStreamH264Encoder, AKeyframeIsForcedByTheCallerOrByAJoiningViewerOnce) {
    for (bool byFlag : {false, true}) {
        SimulatorStreamH264Encoder encoder;
        I420Picture picture(64, 48, 40);
        ASSERT_TRUE(encoder.encodeFrame(picture.picture(), false));
        if (byFlag) encoder.setForceKeyframeNext(true);

        auto forced = encoder.encodeFrame(picture.picture(), !byFlag);
        ASSERT_TRUE(forced);
        EXPECT_TRUE(startsWithParameterSets(*forced)) << byFlag;
        EXPECT_TRUE(H264AnnexB::holdsIDRSlice(*forced)) << byFlag;
        EXPECT_EQ(encoder.lastIDRAccessUnit(), forced);
        EXPECT_FALSE(encoder.forceKeyframeNext());

        auto after = encoder.encodeFrame(picture.picture(), false);
        ASSERT_TRUE(after);
        EXPECT_FALSE(H264AnnexB::holdsIDRSlice(*after)) << byFlag;
    }
}

TEST(SimulatorStreamH264Encoder, AFrameOfAnotherSizeStartsANewSession) {
    test::LogCapture log;
    SimulatorStreamH264Encoder encoder;
    I420Picture large(1400, 1120, 40);
    I420Picture small(1080, 864, 40);
    auto first = encoder.encodeFrame(large.picture(), false);
    ASSERT_TRUE(encoder.encodeFrame(large.picture(), false));
    ASSERT_EQ(encoder.frameCount(), 2);

    auto third = encoder.encodeFrame(small.picture(), false);
    ASSERT_TRUE(third);
    EXPECT_EQ(encoder.frameCount(), 1);
    EXPECT_TRUE(startsWithParameterSets(*third));
    EXPECT_NE(encoder.lastIDRAccessUnit(), first);
    EXPECT_EQ(encoder.lastIDRAccessUnit(), third);
    std::string text = log.text();
    EXPECT_NE(text.find("[media] h264 encoder ready 1400x1120 @30"), std::string::npos) << text;
    EXPECT_NE(text.find("[media] h264 encoder ready 1080x864 @30"), std::string::npos) << text;
}

TEST(SimulatorStreamH264Encoder, ARateChangeKeepsTheSession) {
    test::LogCapture log;
    SimulatorStreamH264Encoder encoder;
    I420Picture picture(64, 48, 40);
    ASSERT_TRUE(encoder.encodeFrame(picture.picture(), false));
    encoder.setFrameRate(24);
    auto next = encoder.encodeFrame(picture.picture(), false);
    ASSERT_TRUE(next);
    EXPECT_FALSE(H264AnnexB::holdsIDRSlice(*next));
    EXPECT_EQ(encoder.frameCount(), 2);
    std::string text = log.text();
    EXPECT_NE(text.find("h264 encoder ready 64x48 @30"), std::string::npos) << text;
    EXPECT_EQ(text.find("h264 encoder ready 64x48 @24"), std::string::npos) << text;
}

// Fine grain that changes with every frame, so that each frame costs as much
// as rate control lets it spend.
struct GrainyPictures {
    GrainyPictures(int width, int height) : picture(width, height, 0) {}
    const I420Picture& next() {
        const std::size_t luma = static_cast<std::size_t>(picture.width) * picture.height;
        for (std::size_t i = 0; i < luma; ++i) {
            seed = seed * 1103515245u + 12345u;
            picture.planes[i] = static_cast<std::uint8_t>(96 + ((seed >> 16) & 63));
        }
        return picture;
    }
    I420Picture picture;
    std::uint32_t seed = 7;
};

std::size_t bytesOfUnits(const std::vector<Bytes>& units, std::size_t first, std::size_t end) {
    return std::accumulate(units.begin() + static_cast<std::ptrdiff_t>(first),
                           units.begin() + static_cast<std::ptrdiff_t>(end), std::size_t{0},
                           [](std::size_t sum, const Bytes& unit) { return sum + unit.size(); });
}

// At 320x240 the bit rate sits at its 400 kbit/s floor for any rate, so a
// stream that drops from 30 to 5 frames per second must keep about the same
// bytes per second of stream time; a session left at 30 would spend a
// sixth. Seconds are counted in frames, never on a clock.
TEST(SimulatorStreamH264Encoder, ALiveSessionTakesANewRateAtItsNextKeyframe) {
    test::LogCapture log;
    SimulatorStreamH264Encoder encoder;
    GrainyPictures pictures(320, 240);
    std::vector<Bytes> units;
    auto encode = [&](int frames) {
        for (int i = 0; i < frames; ++i) {
            auto unit = encoder.encodeFrame(pictures.next().picture(), false);
            ASSERT_TRUE(unit) << "frame " << units.size();
            units.push_back(std::move(*unit));
        }
    };
    encode(90);  // keyframes at 0 and 60
    encoder.setFrameRate(5);
    encode(70);

    // The 30 fps session runs on to the keyframe its interval brings; that
    // frame starts the 5 fps session, and no other keyframe is added.
    for (std::size_t i = 90; i < 120; ++i) EXPECT_FALSE(H264AnnexB::holdsIDRSlice(units[i])) << i;
    EXPECT_TRUE(startsWithParameterSets(units[120]));
    EXPECT_NE(log.text().find("h264 encoder ready 320x240 @5"), std::string::npos) << log.text();

    const double before = static_cast<double>(bytesOfUnits(units, 60, 120)) / (60.0 / 30.0);
    const double after = static_cast<double>(bytesOfUnits(units, 130, 160)) / (30.0 / 5.0);
    EXPECT_GT(after, before * 0.6) << "bytes per second before " << before << ", after " << after;
    EXPECT_LT(after, before * 1.6) << "bytes per second before " << before << ", after " << after;

    // An independent decoder reads the whole stream across the change.
    test::TempDir dir;
    const auto file = dir.path() / "rate-change.h264";
    {
        std::ofstream out(file, std::ios::binary);
        for (const auto& unit : units) out.write(reinterpret_cast<const char*>(unit.data()), static_cast<std::streamsize>(unit.size()));
    }
    ProcessRequest request;
    request.argv = {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                    "stream=nb_read_frames", "-of", "csv=p=0", file.string()};
    request.timeout = std::chrono::seconds(60);
    const auto probe = ProcessRunner::shared().run(request);
    ASSERT_TRUE(probe.succeeded()) << probe.standardError;
    EXPECT_EQ(probe.standardOutput, "160\n");
    EXPECT_EQ(probe.standardError, "");
}

TEST(SimulatorStreamH264Encoder, ResetReturnsToTheInitialStateButKeepsTheRate) {
    SimulatorStreamH264Encoder encoder;
    encoder.setFrameRate(20);
    I420Picture picture(64, 48, 40);
    ASSERT_TRUE(encoder.encodeFrame(picture.picture(), false));
    encoder.setForceKeyframeNext(true);

    encoder.resetSession();
    EXPECT_EQ(encoder.lastIDRAccessUnit(), std::nullopt);
    EXPECT_EQ(encoder.frameCount(), 0);
    EXPECT_FALSE(encoder.forceKeyframeNext());
    EXPECT_EQ(encoder.fps(), 20);

    auto again = encoder.encodeFrame(picture.picture(), false);
    ASSERT_TRUE(again);
    EXPECT_TRUE(startsWithParameterSets(*again));
    EXPECT_EQ(encoder.frameCount(), 1);
}

TEST(SimulatorStreamH264Encoder, AFrameBelowTwoPixelsMakesNoSession) {
    test::LogCapture log;
    SimulatorStreamH264Encoder encoder;
    for (auto [w, h] : {std::pair{1, 48}, {64, 1}, {0, 0}}) {
        I420Picture picture(std::max(w, 2), std::max(h, 2), 40);
        auto view = picture.picture();
        view.width = w;
        view.height = h;
        EXPECT_EQ(encoder.encodeFrame(view, true), std::nullopt) << w << "x" << h;
    }
    EXPECT_EQ(encoder.frameCount(), 0);
    EXPECT_EQ(log.text().find("h264 encoder ready"), std::string::npos);
}

}  // namespace
}  // namespace velto
