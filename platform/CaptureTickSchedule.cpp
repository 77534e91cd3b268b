#include "platform/CaptureTickSchedule.hpp"

namespace velto {

CaptureTickSchedule::CaptureTickSchedule(Clock::duration interval, Clock::time_point start)
    : interval_(interval), nextDeadline_(start) {}

bool CaptureTickSchedule::mayGrab(Clock::time_point now) {
    if (now >= nextDeadline_) {
        const auto missed = (now - nextDeadline_) / interval_;
        nextDeadline_ += (missed + 1) * interval_;
        periodOpen_ = true;
    }
    return periodOpen_;
}

void CaptureTickSchedule::delivered() { periodOpen_ = false; }

}  // namespace velto
