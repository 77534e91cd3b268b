#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/UnprovenLogBudget.hpp"

namespace velto {

// Keeps peers that have not proved themselves from flooding the log (and
// with it pushing older lines out): at most one line per key and interval,
// and every line also needs room in the host-wide budget those peers share
// (UnprovenLogBudget), so that many addresses together write no more than a
// few lines a second. The lines held back meanwhile are counted; the next
// line written for the key tells how many of its own were held back, and
// how many the budget held back host-wide. Keys are short texts, typically
// a client's address (PinAttemptLimiter::sourceKey) and the kind of line.
// The caller tells the time, from the clock it runs on; the budget reads its
// own. Safe from any thread: the input port's links share one.
class LogThrottle {
public:
    // What a line that may be written tells of the lines before it.
    struct HeldBack {
        std::size_t sameKey = 0;   // of its key, since the key's last line
        std::size_t hostWide = 0;  // by the budget, of any key of any throttle
        bool operator==(const HeldBack&) const = default;
    };

    // Without a budget the throttle only paces each key.
    explicit LogThrottle(Clock::Duration interval = std::chrono::seconds(1), std::size_t rememberedKeys = 4096,
                         std::shared_ptr<UnprovenLogBudget> budget = UnprovenLogBudget::shared());

    // Whether a line needs room in the host-wide budget, or is one that
    // another bound keeps rare and the budget must not hold back
    // (UnprovenLogBudget::admitAlways).
    enum class HostWide { needsRoom, always };

    // Whether a line about `key` (or `lines` lines written together, one
    // event) may be written now, with what was held back before it; none
    // when it is to be held back too. `bytes` is what they weigh in the
    // log (lineBytes); without it each is taken to weigh
    // UnprovenLogBudget::kUnmeasuredLineBytes.
    std::optional<HeldBack> admit(const std::string& key, Clock::TimePoint now, std::size_t lines = 1,
                                  HostWide hostWide = HostWide::needsRoom,
                                  std::optional<std::size_t> bytes = std::nullopt);

    // The budget alone, for lines that each client can cause only rarely
    // (every one of them is worth reading), but many clients often.
    std::optional<HeldBack> admitHostWide(std::size_t lines = 1, std::optional<std::size_t> bytes = std::nullopt);

    // What a line of this message takes in the log file: its time stamp,
    // category and the held-back count it may carry included.
    static std::size_t lineBytes(const std::string& message, std::string_view category = "");

    // admit, then the message with heldBackSuffix under the category.
    void logLine(const std::string& key, Clock::TimePoint now, const std::string& message, const char* category,
                 HostWide hostWide = HostWide::needsRoom);
    // admitHostWide, then the same.
    void logLineHostWide(const std::string& message, const char* category);
    // The message written now, with what the budget held back before it.
    void logLineAlways(const std::string& message, const char* category);

    // " (N more since the last line)", " (M held back host-wide)" or
    // " (N more since the last line; M held back host-wide)"; nothing when
    // both are 0: what a line admitted after held-back ones appends.
    static std::string heldBackSuffix(HeldBack heldBack);
    // The same for a count of one's own (" (N more since the last line)").
    static std::string heldBackSuffix(std::size_t sameKey) { return heldBackSuffix(HeldBack{sameKey, 0}); }

private:
    struct Entry {
        std::optional<Clock::TimePoint> writtenAt;  // none: every line of the key was held back
        std::size_t heldBack = 0;
    };
    bool quiet(const Entry& entry, Clock::TimePoint now) const;
    std::optional<std::size_t> admitToBudget(std::size_t lines, std::optional<std::size_t> bytes, HostWide hostWide);
    void makeRoom(Clock::TimePoint now);

    const Clock::Duration interval_;
    const std::size_t rememberedKeys_;
    const std::shared_ptr<UnprovenLogBudget> budget_;
    std::mutex lock_;
    std::map<std::string, Entry> entries_;
};

}  // namespace velto
