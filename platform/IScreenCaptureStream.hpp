#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "protocol/wire/Error.hpp"

namespace velto {

// A rectangle on the desktop in root-window pixels, origin at the top left.
struct ScreenCaptureRect {
    std::int64_t x = 0, y = 0, width = 0, height = 0;

    bool operator==(const ScreenCaptureRect&) const = default;
};

enum class ScreenCaptureTargetKind { display, window };

// What one stream captures and how often.
struct ScreenCaptureConfiguration {
    ScreenCaptureTargetKind kind = ScreenCaptureTargetKind::display;
    // A display: the monitor's id as the desktop session lists it
    // (DesktopMonitor::id). A window: its X window id (DesktopWindow::id).
    std::uint64_t targetID = 0;
    int framesPerSecond = 30;
    // Simulator windows leave the pointer out: it would hide the device's
    // own screen.
    bool showsCursor = true;

    bool operator==(const ScreenCaptureConfiguration&) const = default;
};

// complete: the sample holds a new picture. idle: nothing changed since the
// last complete sample, so the sample holds no pixels.
enum class ScreenCaptureFrameStatus { complete, idle };

// One sample of a stream. A complete sample's pixels are BGRX (blue in the
// lowest byte of each 4-byte pixel, the fourth byte undefined), rows top-down,
// `stride` bytes apart. The pixels stay valid and unchanged while `bgrx` is
// held; the stream reuses a small number of buffers, so a consumer that holds
// on to samples makes the stream skip ticks instead of growing.
struct ScreenCaptureSample {
    ScreenCaptureFrameStatus status = ScreenCaptureFrameStatus::idle;
    std::chrono::steady_clock::time_point timestamp{};
    int width = 0;
    int height = 0;
    std::size_t stride = 0;
    std::shared_ptr<const std::uint8_t> bgrx;
};

// What a stream tells its owner, called on the stream's own thread. Each
// call should hand the value over and return at once. Once stop() has
// returned, no call is under way and none starts later, so the owner may end
// what the handlers reach.
struct ScreenCaptureHandlers {
    std::function<void(ScreenCaptureSample)> onSample;
    // The stream ended by itself (the window closed, the display went away);
    // it delivers nothing more.
    std::function<void(const Error&)> onStop;
};

// One capture stream: started once with its configuration, then stopped.
// No call waits on the display server, so the main actor may make them:
// start and targetBounds answer through completions on the stream's thread.
class IScreenCaptureStream {
public:
    using Completion = std::function<void(std::exception_ptr)>;
    using BoundsCompletion = std::function<void(std::optional<ScreenCaptureRect>, std::exception_ptr)>;

    virtual ~IScreenCaptureStream() = default;

    // Connects and starts delivering samples at the configured frame rate.
    // completion gets nothing when the first tick is scheduled, or the
    // failure (an Error) when the stream could not start.
    virtual void start(ScreenCaptureConfiguration configuration, ScreenCaptureHandlers handlers,
                       Completion completion) = 0;

    // Ends the stream without waiting for it; no further handler call starts.
    virtual void stop() = 0;

    // The next tick delivers a complete sample even when nothing changed,
    // for a consumer that needs a fresh picture (a keyframe) now.
    virtual void deliverNextFrame() = 0;

    // Where the target is now on the desktop: a window's outer rectangle
    // without decorations, or a monitor's. Nothing when the stream is not
    // running.
    virtual void targetBounds(BoundsCompletion completion) = 0;
};

}  // namespace velto
