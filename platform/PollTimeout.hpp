#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace velto {

// The time left until a steady-clock deadline as a poll(2) time-out: whole
// milliseconds rounded up (so a wait never ends just short of its deadline),
// never negative, and at most a minute so a caller's loop looks again now and then.
inline int pollMillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

}  // namespace velto
