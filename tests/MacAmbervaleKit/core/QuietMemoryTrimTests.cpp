#include "MacAmbervaleKit/core/QuietMemoryTrim.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;

// Records when each trim ran, on the manual clock, and lets the test wait
// for the next one.
class TrimLog {
public:
    explicit TrimLog(ManualClock& clock) : clock_(clock) {}

    QuietMemoryTrim::Trim trim() {
        return [this] {
            std::lock_guard guard(lock_);
            times_.push_back(clock_.now());
            ran_.notify_all();
        };
    }

    std::vector<Clock::TimePoint> waitFor(std::size_t count) {
        std::unique_lock guard(lock_);
        ran_.wait_for(guard, 60s, [&] { return times_.size() >= count; });
        return times_;
    }

private:
    ManualClock& clock_;
    std::mutex lock_;
    std::condition_variable ran_;
    std::vector<Clock::TimePoint> times_;
};

// The trim waits for the quiet after the last end: ends that keep coming
// push it on, and a burst of ends gives one trim, not one per end.
TEST(QuietMemoryTrim, RunsOnceWhenTheQuietTimeHasPassedSinceTheLastEnd) {
    ManualClock clock;
    TrimLog log(clock);
    const auto start = clock.now();
    QuietMemoryTrim trim(clock, 5s, log.trim());

    // The clock moves to each wake time exactly, so the trim's thread always
    // reads the time its sleeper woke at.
    trim.noteLoadEnded();
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(4s);
    trim.noteLoadEnded();  // still busy: the quiet starts again
    trim.noteLoadEnded();
    clock.advance(1s);     // the first wait ends, 1 s after the last end
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_EQ(clock.nextWakeTime(), start + 9s);
    clock.advance(3s);
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(1s);

    const auto times = log.waitFor(1);
    ASSERT_EQ(times.size(), 1u);
    EXPECT_EQ(times[0] - start, 9s);

    // A later burst gets its own trim.
    trim.noteLoadEnded();
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(5s);
    const auto again = log.waitFor(2);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1] - start, 14s);
}

// Nothing ended, nothing to give back: the host sits idle without trims.
TEST(QuietMemoryTrim, AnIdleHostIsNeverTrimmedAndStopsAtOnce) {
    ManualClock clock;
    TrimLog log(clock);
    {
        QuietMemoryTrim trim(clock, 5s, log.trim());
        clock.advance(1h);
        trim.noteLoadEnded();
        ASSERT_TRUE(clock.waitForSleepers(1));
    }  // going away while it waits for the quiet ends its wait
    EXPECT_EQ(clock.sleeperCount(), 0u);
    EXPECT_TRUE(log.waitFor(0).empty());
}

}  // namespace
}  // namespace velto
