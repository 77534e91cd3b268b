#pragma once

#include <cstdint>
#include <utility>

#include "MacAmbervaleKit/core/Clock.hpp"

namespace velto {

namespace test {
struct StreamEnginePeer;
}

// What synthesized pointer events carry from one to the next: where the
// pointer last was (for each event's movement) and how many clicks in a row
// landed on one spot within the double-click interval. Main actor only.
class PointerClickState {
public:
    using Point = std::pair<double, double>;

    // A click at this point: one more in a row when it lands on the last
    // one's spot soon enough (at most three), else the first.
    void click(Point point, Clock::TimePoint now);
    // The pointer is now here; answers how far it moved since the last event.
    Point moveTo(Point point);
    std::int64_t clickCount() const { return clickState_; }

private:
    friend struct test::StreamEnginePeer;

    Point lastMousePoint_{0, 0};
    std::int64_t clickState_ = 1;
    Clock::TimePoint lastClickAt_ = Clock::TimePoint(Clock::Duration::min() / 2);
    Point lastClickPoint_{0, 0};
};

}  // namespace velto
