#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/IScreenCaptureStream.hpp"

namespace velto {

// A capture stream for tests: records how it was started, stopped and asked
// for frames, and plays the samples, statuses and stop errors a test scripts.
// Everything a test plays reaches the handlers at once, on the test's
// thread, as if the stream's own thread delivered it. Once stopped (by its
// owner or by playStop) it plays nothing more.
class FakeScreenCaptureStream final : public IScreenCaptureStream {
public:
    // start fails with this error instead of running.
    std::optional<Error> startFailure;
    // start keeps its completion until finishStart, so a test can look at a
    // start that is still under way.
    bool holdStart = false;
    // What targetBounds answers while running.
    std::optional<ScreenCaptureRect> bounds;

    void start(ScreenCaptureConfiguration configuration, ScreenCaptureHandlers handlers,
               Completion completion) override;
    void stop() override;
    void deliverNextFrame() override;
    void targetBounds(BoundsCompletion completion) override;

    // Completes a held start: it runs when failure is empty. False when no
    // start is held.
    bool finishStart(std::optional<Error> failure = std::nullopt);

    // Plays a complete sample; false when the stream is not running.
    bool playFrame(ScreenCaptureSample sample);
    // Plays a complete width x height sample of one colour.
    bool playFrame(int width, int height, std::uint8_t red, std::uint8_t green, std::uint8_t blue);
    // Plays an idle status sample.
    bool playIdle();
    // Ends the stream by itself with the error, as a closed window would.
    bool playStop(const Error& error);

    // A complete sample of one colour, timestamped now.
    static ScreenCaptureSample solidSample(int width, int height, std::uint8_t red, std::uint8_t green,
                                           std::uint8_t blue);

    std::optional<ScreenCaptureConfiguration> configuration() const;
    bool running() const;
    int stopCount() const;
    // How many times deliverNextFrame was called; playing a complete frame
    // does not reset it.
    int nextFrameRequests() const;

private:
    bool deliver(ScreenCaptureSample sample);

    mutable std::mutex mutex_;
    std::optional<ScreenCaptureConfiguration> configuration_;
    ScreenCaptureHandlers handlers_;
    Completion heldCompletion_;
    bool running_ = false;
    int stopCount_ = 0;
    int nextFrameRequests_ = 0;
};

}  // namespace velto
