#include "platform/X11ScreenCaptureStream.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/CaptureTickSchedule.hpp"
#include "platform/X11CaptureSource.hpp"

namespace velto {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kMinimumFPS = 1;
constexpr int kMaximumFPS = 120;

SteadyClock::duration tickInterval(int framesPerSecond) {
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::seconds(1)) /
           std::clamp(framesPerSecond, kMinimumFPS, kMaximumFPS);
}

void answerBounds(X11CaptureSource& source, std::deque<IScreenCaptureStream::BoundsCompletion> requests) {
    for (auto request = requests.begin(); request != requests.end(); ++request) {
        try {
            (*request)(source.bounds(), nullptr);
        } catch (const Error&) {
            (*request)(std::nullopt, std::current_exception());
            for (++request; request != requests.end(); ++request) (*request)(std::nullopt, nullptr);
            throw;
        }
    }
}

// Sleeps until the X connection or the wake descriptor has something, or
// the deadline, to the nanosecond: a whole-millisecond time-out would start
// every tick up to a millisecond late. True when the wake descriptor fired.
bool waitForEvents(int connection, int wake, SteadyClock::time_point deadline) {
    const auto left = std::max(SteadyClock::duration::zero(), deadline - SteadyClock::now());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
    pollfd ready[] = {{connection, POLLIN, 0}, {wake, POLLIN, 0}};
    ::ppoll(ready, 2, &timeout, nullptr);
    return ready[1].revents != 0;
}

}  // namespace

// What the caller's side and the capture thread share. The thread holds it
// until it ends, so it outlives the stream object when that goes first.
struct X11ScreenCaptureStream::Shared {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::atomic<bool> stopping{false};
    std::atomic<bool> nextFrame{false};
    ScreenCaptureHandlers handlers;
    // Held while a handler runs: once stop() has taken it, no handler runs
    // or starts, so the caller may end what the handlers reach (its event
    // loop) right after stop() returns. Never held during a call to the X
    // server, so a stalled server cannot hold stop().
    std::mutex delivering;
    std::mutex mutex;
    std::deque<BoundsCompletion> boundsRequests;
    bool started = false;
    bool ended = false;

    ~Shared() {
        if (wake >= 0) ::close(wake);
    }

    void signal() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
    }

    void drain() const {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(wake, &count, sizeof count);
    }

    std::deque<BoundsCompletion> takeBoundsRequests() {
        std::lock_guard lock(mutex);
        return std::exchange(boundsRequests, {});
    }

    // Answers what is still asked, and refuses what comes later.
    void end() {
        std::deque<BoundsCompletion> unanswered;
        {
            std::lock_guard lock(mutex);
            ended = true;
            unanswered.swap(boundsRequests);
        }
        for (auto& completion : unanswered) completion(std::nullopt, nullptr);
    }
};

X11ScreenCaptureStream::X11ScreenCaptureStream(std::optional<std::string> displayName)
    : displayName_(displayName.value_or("")), shared_(std::make_shared<Shared>()) {}

X11ScreenCaptureStream::~X11ScreenCaptureStream() { stop(); }

void X11ScreenCaptureStream::start(ScreenCaptureConfiguration configuration, ScreenCaptureHandlers handlers,
                                   Completion completion) {
    std::unique_lock lock(shared_->mutex);
    if (shared_->started) {
        lock.unlock();
        completion(std::make_exception_ptr(Error("X11", 3, "the capture stream was already started")));
        return;
    }
    shared_->started = true;
    shared_->handlers = std::move(handlers);
    lock.unlock();
    std::thread(&X11ScreenCaptureStream::run, shared_, displayName_, configuration, std::move(completion)).detach();
}

void X11ScreenCaptureStream::stop() {
    shared_->stopping.store(true);
    shared_->signal();
    // Waits for a handler that is running now, if any.
    std::lock_guard delivering(shared_->delivering);
}

void X11ScreenCaptureStream::deliverNextFrame() { shared_->nextFrame.store(true); }

void X11ScreenCaptureStream::targetBounds(BoundsCompletion completion) {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->started || shared_->ended || shared_->stopping.load()) {
        lock.unlock();
        completion(std::nullopt, nullptr);
        return;
    }
    shared_->boundsRequests.push_back(std::move(completion));
    lock.unlock();
    shared_->signal();
}

void X11ScreenCaptureStream::run(std::shared_ptr<Shared> shared, std::string displayName,
                                 ScreenCaptureConfiguration configuration, Completion completion) {
    std::unique_ptr<X11CaptureSource> source;
    try {
        source = std::make_unique<X11CaptureSource>(displayName, configuration);
    } catch (...) {
        shared->end();
        completion(std::current_exception());
        return;
    }
    completion(nullptr);
    CaptureTickSchedule schedule(tickInterval(configuration.framesPerSecond), SteadyClock::now());
    try {
        while (!shared->stopping.load()) {
            if (waitForEvents(source->descriptor(), shared->wake, schedule.nextDeadline())) shared->drain();
            if (shared->stopping.load()) break;
            source->readEvents();
            answerBounds(*source, shared->takeBoundsRequests());
            if (!schedule.mayGrab(SteadyClock::now())) continue;
            const bool forced = shared->nextFrame.exchange(false);
            std::optional<ScreenCaptureSample> sample = source->tick(forced);
            const bool complete = sample && sample->status == ScreenCaptureFrameStatus::complete;
            if (complete) schedule.delivered();
            if (forced && !complete) shared->nextFrame.store(true);
            if (sample && shared->handlers.onSample) {
                std::lock_guard delivering(shared->delivering);
                if (!shared->stopping.load()) shared->handlers.onSample(std::move(*sample));
            }
        }
    } catch (const Error& error) {
        shared->end();
        source.reset();
        if (shared->handlers.onStop) {
            std::lock_guard delivering(shared->delivering);
            if (!shared->stopping.load()) shared->handlers.onStop(error);
        }
        return;
    }
    shared->end();
}

}  // namespace velto
