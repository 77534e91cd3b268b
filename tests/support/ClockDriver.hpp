#pragma once

#include <chrono>
#include <future>
#include <thread>
#include <type_traits>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"

namespace velto::test {

// Runs blocking work that sleeps on a manual clock on a thread of its own,
// and moves the clock on by exactly each sleep it starts, so the work runs
// at once while the test still learns every pause it made, in order.
template <class R>
struct Driven {
    R result;
    std::vector<Clock::Duration> sleeps;
};

template <class F>
auto driveClock(ManualClock& clock, F work) -> Driven<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    std::future<R> done = std::async(std::launch::async, std::move(work));
    std::vector<Clock::Duration> sleeps;
    using namespace std::chrono_literals;
    while (done.wait_for(0ms) != std::future_status::ready) {
        if (!clock.waitForSleepers(1, 5ms)) continue;
        const auto wake = clock.nextWakeTime();
        if (!wake) continue;
        const auto pause = *wake - clock.now();
        sleeps.push_back(pause);
        clock.advance(pause);
    }
    return {done.get(), std::move(sleeps)};
}

}  // namespace velto::test
