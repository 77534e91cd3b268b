#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "MacAmbervaleKit/core/Clock.hpp"

namespace velto {

// Decides which capture failures reach the log. The watchdog retries a
// capture that cannot start every few seconds, for as long as the host runs
// (a host without a display retries for ever): a failure is written when its
// reason is new, and a reason that stays the same at most once per
// `kRepeatInterval`, with the number of repeats held back meanwhile. The
// caller tells the time from the engine's clock.
class CaptureFailureLog {
public:
    static constexpr Clock::Duration kRepeatInterval = std::chrono::minutes(1);

    // The line to write for this failure now ("capture failed: <reason>",
    // with the repeats held back since the last line), or none.
    std::optional<std::string> admit(const std::string& reason, Clock::TimePoint now);

private:
    std::optional<std::string> reason_;
    Clock::TimePoint writtenAt_{};
    std::size_t heldBack_ = 0;
};

}  // namespace velto
