#include "MacAmbervaleKit/media/CaptureFailureLog.hpp"

#include "MacAmbervaleKit/core/LogThrottle.hpp"

namespace velto {

std::optional<std::string> CaptureFailureLog::admit(const std::string& reason, Clock::TimePoint now) {
    if (reason_ == reason && now - writtenAt_ < kRepeatInterval) {
        ++heldBack_;
        return std::nullopt;
    }
    // Repeats of an earlier reason are not told under a new one.
    const std::size_t repeats = reason_ == reason ? heldBack_ : 0;
    reason_ = reason;
    writtenAt_ = now;
    heldBack_ = 0;
    return "capture failed: " + reason + LogThrottle::heldBackSuffix(repeats);
}

}  // namespace velto
