#include "MacAmbervaleKit/media/SimulatorFrameEncoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>

#include "MacAmbervaleKit/media/H264AnnexB.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamGeometry.hpp"
#include "MacAmbervaleKit/media/TestPictures.hpp"
#include "platform/ProcessRunner.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using test::BGRXPicture;
using test::RGB;
using Request = SimulatorFrameEncoder::Request;

constexpr RGB kGrey{128, 128, 128};
constexpr RGB kRed{255, 0, 0};
constexpr RGB kBlue{0, 0, 255};

Request jpegRequest(std::int64_t maxEdge = 1400, double quality = 0.52) {
    Request request;
    request.maxEdge = maxEdge;
    request.wantJPEG = true;
    request.jpegQuality = quality;
    return request;
}

TEST(SimulatorFrameEncoder, JPEGKeepsTheBarsInPlaceAtEveryTierQuality) {
    BGRXPicture picture(320, 240);
    picture.drawBars(0, 240);
    SimulatorFrameEncoder encoder;
    SimulatorStreamH264Encoder h264;
    for (double quality : {0.52, 0.38, 0.26}) {
        auto result = encoder.encode(picture.image(), jpegRequest(1400, quality), h264);
        ASSERT_TRUE(result && result->jpeg) << quality;
        EXPECT_EQ(result->h264, std::nullopt);
        auto decoded = test::decodeJPEG(*result->jpeg);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, 320);
        EXPECT_EQ(decoded->height, 240);
        EXPECT_TRUE(test::barsMatch(*decoded, 120)) << "quality " << quality;
    }
    EXPECT_EQ(h264.frameCount(), 0);
}

TEST(SimulatorFrameEncoder, LowerQualityMakesSmallerFiles) {
    BGRXPicture picture(320, 240);
    picture.drawBars(0, 120);
    for (int row = 120; row < 240; ++row) picture.fillRect(row, row, 240 - row, 1, {row, 255 - row, (row * 7) % 256});
    SimulatorFrameEncoder encoder;
    SimulatorStreamH264Encoder h264;
    auto high = encoder.encode(picture.image(), jpegRequest(1400, 0.52), h264);
    auto low = encoder.encode(picture.image(), jpegRequest(1400, 0.26), h264);
    ASSERT_TRUE(high && high->jpeg && low && low->jpeg);
    EXPECT_LT(low->jpeg->size(), high->jpeg->size());
}

TEST(SimulatorFrameEncoder, SizesAreLimitedOnTheLongEdgeAndRoundedDownToEven) {
    struct Case {
        int width, height;
        std::int64_t maxEdge;
        int expectedWidth, expectedHeight;
    };
    const Case cases[] = {
        {321, 243, 1400, 320, 242},   // odd sides lose their last column and row
        {1600, 900, 800, 800, 450},   // landscape, scaled
        {900, 1600, 800, 450, 800},   // portrait, scaled
        {1000, 601, 800, 800, 480},   // 480.8 rounds to 481, then down to even
        {640, 480, 1080, 640, 480},   // within the limit: untouched
        {3, 3, 1400, 2, 2},
    };
    // One encoder for all, so that buffers of every size are reused in turn.
    SimulatorFrameEncoder encoder;
    SimulatorStreamH264Encoder h264;
    for (const auto& c : cases) {
        BGRXPicture picture(c.width, c.height);
        picture.drawBars(0, c.height);
        Request request = jpegRequest(c.maxEdge);
        request.wantH264 = true;
        auto result = encoder.encode(picture.image(), request, h264);
        ASSERT_TRUE(result && result->jpeg && result->h264) << c.width << "x" << c.height;
        EXPECT_EQ(result->width, c.expectedWidth) << c.width << "x" << c.height;
        EXPECT_EQ(result->height, c.expectedHeight) << c.width << "x" << c.height;
        auto decoded = test::decodeJPEG(*result->jpeg);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, c.expectedWidth);
        EXPECT_EQ(decoded->height, c.expectedHeight);
        if (c.expectedWidth >= 64) {
            EXPECT_TRUE(test::barsMatch(*decoded, decoded->height / 2)) << c.width << "x" << c.height;
        }
    }
}

TEST(SimulatorFrameEncoder, APictureBelowTwoByTwoOrWithoutACodecGivesNothing) {
    SimulatorFrameEncoder encoder;
    SimulatorStreamH264Encoder h264;
    BGRXPicture narrow(1, 100);
    EXPECT_EQ(encoder.encode(narrow.image(), jpegRequest(), h264), std::nullopt);
    BGRXPicture flat(100, 3);
    EXPECT_EQ(encoder.encode(flat.image(), jpegRequest(1), h264), std::nullopt);  // 100 x 3 scaled to 1 x 0
    Request neither = jpegRequest();
    neither.wantJPEG = false;
    EXPECT_EQ(encoder.encode(flat.image(), neither, h264), std::nullopt);
}

// A Simulator window: grey chrome around a device screen that is red in its
// top half and blue in its bottom half, placed where the geometry says.
BGRXPicture simulatorWindow(int width, int height, double guestWidth, double guestHeight) {
    BGRXPicture window(width, height, kGrey);
    StreamRect frame{0, 0, static_cast<double>(width), static_cast<double>(height)};
    auto guest = SimulatorStreamGeometry::orientedGuestSize(frame, guestWidth, guestHeight);
    StreamRect screen = SimulatorStreamGeometry::simulatorScreenRect(frame, guest.width, guest.height);
    int left = static_cast<int>(std::lround(screen.x));
    int w = static_cast<int>(std::lround(screen.width));
    int h = static_cast<int>(std::lround(screen.height));
    int top = height - (static_cast<int>(std::lround(screen.y)) + h);
    window.fillRect(left, top, w, h / 2, kRed);
    window.fillRect(left, top + h / 2, w, h - h / 2, kBlue);
    return window;
}

TEST(SimulatorFrameEncoder, ASimulatorWindowIsCutToItsScreenTheRightWayUp) {
    struct Case {
        int width, height;
    };
    for (const Case c : {Case{600, 1200}, Case{1200, 600}, Case{500, 700}}) {
        BGRXPicture window = simulatorWindow(c.width, c.height, 1179, 2556);
        SimulatorFrameEncoder encoder;
        SimulatorStreamH264Encoder h264;
        Request request = jpegRequest(4000, 0.9);
        request.guestWidth = 1179;
        request.guestHeight = 2556;
        auto result = encoder.encode(window.image(), request, h264);
        ASSERT_TRUE(result && result->jpeg);
        auto decoded = test::decodeJPEG(*result->jpeg);
        ASSERT_TRUE(decoded);
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_LT(result->width, c.width);
        EXPECT_LT(result->height, c.height);
        // Two pixels in from each edge, clear of JPEG's blur across the edge.
        int right = decoded->width - 3;
        int bottom = decoded->height - 3;
        int midX = decoded->width / 2;
        EXPECT_TRUE(test::near(decoded->at(midX, 2), kRed)) << test::text(decoded->at(midX, 2));
        EXPECT_TRUE(test::near(decoded->at(2, decoded->height / 4), kRed));
        EXPECT_TRUE(test::near(decoded->at(right, decoded->height / 4), kRed));
        EXPECT_TRUE(test::near(decoded->at(midX, bottom), kBlue)) << test::text(decoded->at(midX, bottom));
        EXPECT_TRUE(test::near(decoded->at(2, bottom), kBlue));
        EXPECT_TRUE(test::near(decoded->at(right, bottom), kBlue));
    }
}

TEST(SimulatorFrameEncoder, WithoutAGuestSizeTheWholePictureIsKept) {
    BGRXPicture window = simulatorWindow(600, 1200, 1179, 2556);
    SimulatorFrameEncoder encoder;
    SimulatorStreamH264Encoder h264;
    auto result = encoder.encode(window.image(), jpegRequest(4000), h264);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->width, 600);
    EXPECT_EQ(result->height, 1200);
}

// The H.264 side, decoded by ffmpeg run as a command. One stream serves
// every test: kFrames of bars over a white box moving through the bottom
// strip, with a keyframe forced at kForcedFrame.
class SimulatorFrameEncoderH264 : public ::testing::Test {
protected:
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 720;
    static constexpr int kFrames = 130;
    static constexpr int kForcedFrame = 10;
    static constexpr int kBarsHeight = 540;

    static void SetUpTestSuite() {
        dir_ = std::make_unique<test::TempDir>();
        encodeError_ = encodeStream(stream());
    }
    static void TearDownTestSuite() { dir_.reset(); }
    void SetUp() override { ASSERT_EQ(encodeError_, ""); }

    static std::filesystem::path stream() { return *dir_ / "stream.h264"; }

    // "" when every frame gave an access unit, else what went wrong.
    static std::string encodeStream(const std::filesystem::path& path) {
        BGRXPicture picture(kWidth, kHeight, {40, 40, 40});
        picture.drawBars(0, kBarsHeight);
        SimulatorFrameEncoder encoder;
        SimulatorStreamH264Encoder h264;
        h264.setFrameRate(30);
        Request request;
        request.maxEdge = 1400;
        request.wantH264 = true;
        std::ofstream out(path, std::ios::binary);
        for (int frame = 0; frame < kFrames; ++frame) {
            int x = (frame * 9) % (kWidth - 100);
            picture.fillRect(0, kBarsHeight, kWidth, kHeight - kBarsHeight, {40, 40, 40});
            picture.fillRect(x, kBarsHeight + 40, 100, 100, {250, 250, 250});
            request.forceKeyframe = frame == kForcedFrame;
            auto result = encoder.encode(picture.image(), request, h264);
            if (!result || !result->h264 || result->jpeg) return "frame " + std::to_string(frame) + " came out wrong";
            if (request.forceKeyframe && !H264AnnexB::holdsIDRSlice(*result->h264)) return "the forced frame holds no IDR";
            out.write(reinterpret_cast<const char*>(result->h264->data()),
                      static_cast<std::streamsize>(result->h264->size()));
        }
        return "";
    }

    ProcessResult run(std::vector<std::string> argv) {
        ProcessRequest request;
        request.argv = std::move(argv);
        request.timeout = std::chrono::seconds(60);
        request.outputLimit = 64u << 20;
        return ProcessRunner::shared().run(request);
    }

    std::vector<bool> keyframeFlags() {
        auto probe = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=key_frame", "-of",
                          "csv=p=0", stream().string()});
        EXPECT_TRUE(probe.succeeded()) << probe.standardError;
        std::vector<bool> flags;
        std::istringstream lines(probe.standardOutput);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) flags.push_back(line[0] == '1');
        }
        return flags;
    }

    static inline std::unique_ptr<test::TempDir> dir_;
    static inline std::string encodeError_;
};

TEST_F(SimulatorFrameEncoderH264, TheStreamIsConstrainedBaselineAndDecodesWithoutAnError) {
    auto probe = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=profile,width,height",
                      "-of", "default=nw=1", stream().string()});
    ASSERT_TRUE(probe.succeeded()) << probe.standardError;
    EXPECT_EQ(probe.standardOutput, "profile=Constrained Baseline\nwidth=1280\nheight=720\n");

    auto decode = run({"ffmpeg", "-nostdin", "-v", "error", "-i", stream().string(), "-f", "null", "-"});
    EXPECT_TRUE(decode.succeeded());
    EXPECT_EQ(decode.standardOutput + decode.standardError, "");
}

TEST_F(SimulatorFrameEncoderH264, KeyframesComeAtLeastEverySixtyFrames) {
    std::vector<bool> flags = keyframeFlags();
    ASSERT_EQ(flags.size(), static_cast<std::size_t>(kFrames));
    ASSERT_TRUE(flags.front());
    int sinceKeyframe = 0;
    for (bool key : flags) {
        sinceKeyframe = key ? 0 : sinceKeyframe + 1;
        EXPECT_LT(sinceKeyframe, 60);
    }
}

TEST_F(SimulatorFrameEncoderH264, AForcedFrameIsAKeyframeForTheDecoder) {
    std::vector<bool> flags = keyframeFlags();
    ASSERT_EQ(flags.size(), static_cast<std::size_t>(kFrames));
    EXPECT_TRUE(flags[kForcedFrame]);
    EXPECT_FALSE(flags[kForcedFrame - 1]);
    EXPECT_FALSE(flags[kForcedFrame + 1]);
}

TEST_F(SimulatorFrameEncoderH264, TheBarsDecodeInPlace) {
    auto decode = run({"ffmpeg", "-nostdin", "-v", "error", "-i", stream().string(), "-vf", "select=eq(n\\,100)",
                       "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    ASSERT_TRUE(decode.succeeded()) << decode.standardError;
    ASSERT_EQ(decode.standardOutput.size(), static_cast<std::size_t>(kWidth * kHeight * 3));
    test::RGBImage frame{kWidth, kHeight, Bytes(decode.standardOutput.begin(), decode.standardOutput.end())};
    EXPECT_TRUE(test::barsMatch(frame, kBarsHeight / 2));
    EXPECT_TRUE(test::barsMatch(frame, 10));
}

}  // namespace
}  // namespace velto
