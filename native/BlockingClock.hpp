#pragma once

#include <chrono>

namespace velto {

// Time as code on a plain thread uses it: a monotonic now and a wait that
// blocks the calling thread. The host's Clock is one, so the waits of such
// code follow a test's manual clock as every other wait does.
class BlockingClock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~BlockingClock() = default;

    virtual TimePoint now() const = 0;
    // Returns once `duration` has passed on this clock; at once for zero or less.
    virtual void pause(Duration duration) = 0;
};

}  // namespace velto
