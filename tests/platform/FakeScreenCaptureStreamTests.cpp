#include "support/FakeScreenCaptureStream.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velto {
namespace {

struct Seen {
    std::vector<ScreenCaptureSample> samples;
    std::vector<std::string> stops;
    std::vector<bool> startWorked;

    ScreenCaptureHandlers handlers() {
        return {[this](ScreenCaptureSample sample) { samples.push_back(std::move(sample)); },
                [this](const Error& error) { stops.push_back(error.message()); }};
    }
    IScreenCaptureStream::Completion completion() {
        return [this](std::exception_ptr failure) { startWorked.push_back(!failure); };
    }
};

TEST(FakeScreenCaptureStreamTests, PlaysFramesAndStatusesInBGRXUntilItStops) {
    FakeScreenCaptureStream stream;
    Seen seen;
    EXPECT_FALSE(stream.playIdle()) << "not started yet";
    stream.start({ScreenCaptureTargetKind::window, 42, 24, false}, seen.handlers(), seen.completion());
    EXPECT_EQ(seen.startWorked, std::vector<bool>{true});
    EXPECT_EQ(stream.configuration(), (ScreenCaptureConfiguration{ScreenCaptureTargetKind::window, 42, 24, false}));
    EXPECT_TRUE(stream.playFrame(4, 2, 10, 20, 30));
    EXPECT_TRUE(stream.playIdle());
    EXPECT_TRUE(stream.playStop(Error("X11", 5, "window 42 was closed")));
    EXPECT_FALSE(stream.playFrame(4, 2, 1, 2, 3)) << "a stopped stream plays nothing";

    ASSERT_EQ(seen.samples.size(), 2u);
    const ScreenCaptureSample& frame = seen.samples[0];
    EXPECT_EQ(frame.status, ScreenCaptureFrameStatus::complete);
    EXPECT_EQ(frame.stride, 16u);
    EXPECT_EQ(frame.bgrx.get()[frame.stride + 4], 30) << "blue first";
    EXPECT_EQ(frame.bgrx.get()[frame.stride + 6], 10) << "red third";
    EXPECT_EQ(seen.samples[1].status, ScreenCaptureFrameStatus::idle);
    EXPECT_EQ(seen.stops, std::vector<std::string>{"window 42 was closed"});
}

TEST(FakeScreenCaptureStreamTests, AHeldStartCompletesWhenTheTestSays) {
    struct Case {
        std::optional<Error> failure;
        bool runs;
    };
    for (const Case& c : {Case{std::nullopt, true}, Case{Error("X11", 2, "Cannot open X display :9."), false}}) {
        FakeScreenCaptureStream stream;
        stream.holdStart = true;
        Seen seen;
        stream.start({}, seen.handlers(), seen.completion());
        EXPECT_TRUE(seen.startWorked.empty());
        EXPECT_FALSE(stream.running());
        EXPECT_TRUE(stream.finishStart(c.failure));
        EXPECT_FALSE(stream.finishStart()) << "only one start is held";
        EXPECT_EQ(seen.startWorked, std::vector<bool>{c.runs});
        EXPECT_EQ(stream.running(), c.runs);
    }
}

TEST(FakeScreenCaptureStreamTests, RecordsStopsFrameRequestsAndAnswersBoundsOnlyWhileRunning) {
    FakeScreenCaptureStream stream;
    stream.bounds = ScreenCaptureRect{1, 2, 3, 4};
    Seen seen;
    stream.startFailure = Error("X11", 4, "refused");
    stream.start({}, seen.handlers(), seen.completion());
    EXPECT_EQ(seen.startWorked, std::vector<bool>{false});
    stream.startFailure.reset();
    stream.start({}, seen.handlers(), seen.completion());
    stream.deliverNextFrame();
    stream.deliverNextFrame();
    std::vector<std::optional<ScreenCaptureRect>> answers;
    const auto record = [&](std::optional<ScreenCaptureRect> rect, std::exception_ptr) { answers.push_back(rect); };
    stream.targetBounds(record);
    stream.stop();
    stream.targetBounds(record);
    EXPECT_EQ(stream.nextFrameRequests(), 2);
    EXPECT_EQ(stream.stopCount(), 1);
    EXPECT_EQ(answers, (std::vector<std::optional<ScreenCaptureRect>>{ScreenCaptureRect{1, 2, 3, 4}, std::nullopt}));
}

}  // namespace
}  // namespace velto
