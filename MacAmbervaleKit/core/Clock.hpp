#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "native/BlockingClock.hpp"
#include "protocol/wire/JSONDate.hpp"

namespace velto {

// The time source of everything that waits: back-off, heartbeats, media
// tiers, watchdogs. Production uses SystemClock; tests use ManualClock and
// move time forward themselves, so no test waits for real time to pass.
class Clock : public BlockingClock {
public:
    using Duration = BlockingClock::Duration;
    using TimePoint = BlockingClock::TimePoint;

    // Monotonic time, for measuring intervals.
    TimePoint now() const override = 0;
    // Wall-clock date, for stamps that people and peers read.
    virtual Date date() const = 0;

    // Suspends the calling coroutine for `duration` on its own executor (the
    // main actor). Answers true when the time passed, false when `stop` was
    // requested first; a stop requested before the call answers false at
    // once. A zero or negative duration answers true without waiting.
    virtual boost::asio::awaitable<bool> sleep(Duration duration, std::stop_token stop = {}) = 0;

    // sleep, waited for by the calling thread on an event loop of its own.
    void pause(Duration duration) override;
};

class SystemClock final : public Clock {
public:
    TimePoint now() const override;
    Date date() const override;
    boost::asio::awaitable<bool> sleep(Duration duration, std::stop_token stop = {}) override;

    // One instance serves the whole process; it has no state.
    static SystemClock& shared();
};

// A clock that stands still until the test moves it. advance() wakes every
// sleeper whose time has come, earliest first (equal times in the order they
// began sleeping), each at its own wake time, so a sleeper that goes straight
// back to sleep within the advanced span is woken again in the same call.
class ManualClock final : public Clock {
public:
    // Steady time starts at a fixed point; the date starts at `startDate`.
    explicit ManualClock(Date startDate = defaultStartDate());
    ~ManualClock() override;

    TimePoint now() const override;
    Date date() const override;
    boost::asio::awaitable<bool> sleep(Duration duration, std::stop_token stop = {}) override;

    // Moves time forward by `duration` and wakes the sleepers due by then.
    // From a thread other than the sleepers' executor, it waits after each
    // wake until the woken coroutine has run to its next suspension, so the
    // test sees its effects when advance returns. Negative durations are
    // treated as zero.
    void advance(Duration duration);

    // Number of coroutines currently asleep on this clock.
    std::size_t sleeperCount() const;
    // The earliest wake time among the sleepers, if any.
    std::optional<TimePoint> nextWakeTime() const;
    // Blocks until at least `count` coroutines are asleep, or until `limit`
    // of real time has passed; answers whether the count was reached. Lets a
    // test know that the code under test has reached its wait before it
    // advances the clock.
    bool waitForSleepers(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;

    static Date defaultStartDate();

private:
    struct Sleeper;
    struct State;

    static void wake(const std::shared_ptr<Sleeper>& sleeper, bool waitForResumption);

    std::shared_ptr<State> state_;
};

}  // namespace velto
