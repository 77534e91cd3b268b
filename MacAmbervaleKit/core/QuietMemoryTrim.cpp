#include "MacAmbervaleKit/core/QuietMemoryTrim.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <signal.h>

#include "platform/MallocTuning.hpp"

namespace velto {

QuietMemoryTrim::QuietMemoryTrim(Clock& clock, Clock::Duration quietTime, Trim trim)
    : clock_(clock), quietTime_(quietTime), trim_(std::move(trim)) {
    // The thread takes no signal meant for the process (it keeps the mask
    // it starts with).
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    thread_ = std::thread([this] { run(); });
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

QuietMemoryTrim::~QuietMemoryTrim() {
    {
        std::lock_guard guard(lock_);
        stop_.request_stop();
    }
    noted_.notify_all();
    thread_.join();
}

void QuietMemoryTrim::noteLoadEnded() {
    {
        std::lock_guard guard(lock_);
        lastEnd_ = clock_.now();
        pending_ = true;
    }
    noted_.notify_one();
}

QuietMemoryTrim& QuietMemoryTrim::shared() {
    static QuietMemoryTrim* trim =
        new QuietMemoryTrim(SystemClock::shared(), kQuietTime, [] { MallocTuning::giveBackFreedMemory(); });
    return *trim;
}

void QuietMemoryTrim::run() {
    for (;;) {
        {
            std::unique_lock guard(lock_);
            noted_.wait(guard, [this] { return pending_ || stop_.stop_requested(); });
            if (stop_.stop_requested()) return;
        }
        if (!waitForQuiet()) return;
        trim_();
    }
}

// Sleeps until quietTime_ has passed since the last end noted (ends noted
// meanwhile push the time on); false when the object is going away.
bool QuietMemoryTrim::waitForQuiet() {
    for (;;) {
        Clock::Duration left;
        {
            std::lock_guard guard(lock_);
            left = lastEnd_ + quietTime_ - clock_.now();
            if (left <= Clock::Duration::zero()) {
                pending_ = false;
                return true;
            }
        }
        bool passed = false;
        boost::asio::io_context waiting;
        boost::asio::co_spawn(
            waiting,
            [&]() -> boost::asio::awaitable<void> { passed = co_await clock_.sleep(left, stop_.get_token()); },
            boost::asio::detached);
        waiting.run();
        if (!passed) return false;
    }
}

}  // namespace velto
