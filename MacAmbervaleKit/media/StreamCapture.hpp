#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/media/CaptureFailureLog.hpp"
#include "MacAmbervaleKit/media/ShareableContent.hpp"
#include "platform/IScreenCaptureStream.hpp"

namespace velto {

class SimulatorStreamOutput;
namespace test {
struct StreamEnginePeer;
}

// A capture session's capture state: the running stream and what it was
// started on, the timer that keeps it running, the start requests that wait
// behind one under way, whether the display refuses this host, the
// desktop's content read a moment ago, and where the target was found last.
// Used on the main actor; it decides nothing about what to capture.
class StreamCapture {
public:
    // A start asked for while another is under way; it runs after that one.
    struct Restart {
        std::string reason;
        bool force = false;
        bool operator==(const Restart&) const = default;
    };
    // Where the target was found on the desktop, which input is placed on.
    struct Place {
        std::optional<std::uint32_t> windowID;
        ScreenCaptureRect bounds;
        // The process that owns a shared window, and whether no other
        // window covers it.
        std::optional<pid_t> pid;
        bool frontmost = false;
    };

    static constexpr auto kContentCacheLifetime = std::chrono::milliseconds(1500);
    static constexpr auto kMissingWindowLogInterval = std::chrono::seconds(5);

    StreamCapture() = default;
    ~StreamCapture();
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    // The running stream.
    bool running() const { return stream_ != nullptr; }
    // The stream that started, the sink of its samples and its frame rate.
    void adopt(std::unique_ptr<IScreenCaptureStream> stream, std::shared_ptr<SimulatorStreamOutput> output,
               int framesPerSecond);
    // Ends the stream, if any; what it was started on is forgotten.
    void stopStream();
    // A still screen sends no frames: asks for one anyway.
    void requestNextFrame();
    // The stream runs at that rate: a start without force may keep it.
    bool keepsRate(int framesPerSecond) const { return stream_ && activeFPS_ == framesPerSecond; }
    std::optional<std::uint32_t> activeWindowID() const { return activeWindowID_; }
    std::optional<std::uint32_t> activeDisplayID() const { return activeDisplayID_; }
    void setActiveWindowID(std::optional<std::uint32_t> windowID) { activeWindowID_ = windowID; }
    void setActiveDisplayID(std::optional<std::uint32_t> displayID) { activeDisplayID_ = displayID; }

    // The timer that keeps the stream running; stopping it ends its loop.
    void keepWatchdog(std::stop_source watchdog);
    void stopWatchdog();

    // A start under way takes a new request along: answers the force the
    // waiting request now carries (merged with one already waiting).
    // Otherwise this start is under way from now and nothing is answered.
    std::optional<bool> joinStartUnderWay(const std::string& reason, bool force);
    // The request that waited for the start just done; none ends the start.
    std::optional<Restart> nextRestart();

    // The display refused capture: no start is tried until the next begin.
    bool blocked() const { return blocked_; }
    // A new capture begins: nothing is refused or reported yet.
    void resetPermission();
    // The display refused: answers whether that is news to report.
    bool noteRefused();
    // A frame was encoded: answers whether that is news to report.
    bool noteWorking();
    // The line to log for a failure, if one is due now.
    std::optional<std::string> admitFailure(const std::string& message, Clock::TimePoint now) {
        return failureLog_.admit(message, now);
    }

    // The desktop's content as read at most a moment ago; none otherwise.
    std::shared_ptr<const ShareableContent> recentContent(Clock::TimePoint now) const;
    void keepContent(std::shared_ptr<const ShareableContent> content, Clock::TimePoint now);
    void forgetContent();

    const Place& place() const { return place_; }
    void setPlace(const Place& place) { place_ = place; }
    void setWindowID(std::optional<std::uint32_t> windowID) { place_.windowID = windowID; }
    void setBounds(const ScreenCaptureRect& bounds) { place_.bounds = bounds; }
    // The target's window is not on screen: input waits until it is.
    void loseSight() {
        place_.bounds = {};
        place_.frontmost = false;
    }
    // A display or a simulator: no shared window's process to deliver to.
    void forgetOwner() {
        place_.pid.reset();
        place_.frontmost = false;
    }
    Clock::TimePoint placeReadAt() const { return placeReadAt_; }
    void notePlaceRead(Clock::TimePoint now) { placeReadAt_ = now; }
    // Whether a missing window is to be logged now (at most one line in the
    // interval).
    bool missingWindowLogDue(Clock::TimePoint now);

private:
    friend struct test::StreamEnginePeer;
    static constexpr Clock::TimePoint kNever = Clock::TimePoint(Clock::Duration::min() / 2);

    std::unique_ptr<IScreenCaptureStream> stream_;
    std::shared_ptr<SimulatorStreamOutput> output_;
    std::optional<std::stop_source> watchdog_;
    bool starting_ = false;
    std::optional<Restart> pendingRestart_;
    std::optional<std::uint32_t> activeWindowID_;
    std::optional<std::uint32_t> activeDisplayID_;
    // The rate the running stream was started with: a tier change that asks
    // for another rate must restart it, even without force.
    std::optional<int> activeFPS_;
    bool blocked_ = false;
    bool reportedWorking_ = false;
    bool reportedBlocked_ = false;
    CaptureFailureLog failureLog_;
    std::shared_ptr<const ShareableContent> content_;
    std::optional<Clock::TimePoint> contentReadAt_;
    Place place_;
    Clock::TimePoint placeReadAt_ = kNever;
    Clock::TimePoint missingWindowLoggedAt_ = kNever;
};

}  // namespace velto
