#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "MacAmbervaleKit/core/Clock.hpp"

namespace velto {

// Keeps a peer that is refused again and again from flooding the log (and
// with it pushing older lines out): at most one line per key and interval;
// the lines held back meanwhile are counted and their number is told with
// the next line written for that key. Keys are short texts, typically a
// client's address (PinAttemptLimiter::sourceKey). The caller tells the
// time, from the clock it runs on. Safe from any thread: the input port's
// links share one.
class LogThrottle {
public:
    explicit LogThrottle(Clock::Duration interval = std::chrono::seconds(1), std::size_t rememberedKeys = 4096);

    // Whether a line about `key` may be written now: the number of lines
    // held back for it since the last one written (0 after a quiet spell),
    // or none when this line is to be held back too.
    std::optional<std::size_t> admit(const std::string& key, Clock::TimePoint now);

    // " (N more since the last line)" for N > 0, else nothing: what a line
    // admitted after held-back ones appends.
    static std::string heldBackSuffix(std::size_t heldBack);

private:
    struct Entry {
        Clock::TimePoint writtenAt;
        std::size_t heldBack = 0;
    };
    void forgetQuietKeys(Clock::TimePoint now);

    const Clock::Duration interval_;
    const std::size_t rememberedKeys_;
    std::mutex lock_;
    std::map<std::string, Entry> entries_;
};

}  // namespace velto
