#pragma once

#include <chrono>

namespace velto {

// When a capture stream may grab. Ticks fall on fixed deadlines counted from
// the start, never from when the last grab ended, so the time a grab takes
// does not slow the rate. Each tick opens a period that may deliver one
// picture: when the target had not changed at the deadline, a change seen
// later in the same period is grabbed at once instead of waiting for the
// next deadline. A capture running at the same rate as the content it
// watches would otherwise lose every frame that lands just after a tick.
// A tick missed altogether (a stalled server) is not made up for.
class CaptureTickSchedule {
public:
    using Clock = std::chrono::steady_clock;

    CaptureTickSchedule(Clock::duration interval, Clock::time_point start);

    // Whether a grab may be tried at `now`: a deadline has passed, or the
    // current period has delivered nothing yet. Moves to the next deadline
    // after `now` when one passed.
    bool mayGrab(Clock::time_point now);

    // The current period delivered its picture; nothing more until the next
    // deadline.
    void delivered();

    Clock::time_point nextDeadline() const { return nextDeadline_; }

private:
    Clock::duration interval_;
    Clock::time_point nextDeadline_;
    bool periodOpen_ = false;
};

}  // namespace velto
