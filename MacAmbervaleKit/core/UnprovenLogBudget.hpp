#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "MacAmbervaleKit/core/Clock.hpp"

namespace velto {

// The share of the log that clients who have not proved themselves (no PIN,
// key or ticket yet) may fill, all of them together: pacing each address
// alone still lets many addresses push the lines before them out of the log.
// Two buckets: one of `burstLines` lines that refills at `linesPerSecond`,
// and one of `burstBytes` bytes that refills at `bytesPerSecond`, since what
// pushes older lines out is bytes, and a few long lines can weigh as much as
// thousands of short ones. Lines fit when both buckets hold them; while they
// do not, lines are held back and counted, and the next line that fits
// tells how many. Every log site about such clients goes through one
// instance, most of them through LogThrottle. Safe from any thread.
class UnprovenLogBudget {
public:
    struct Settings {
        double linesPerSecond = 20;
        double burstLines = 100;
        // Room for the burst's lines even when each carries client text at
        // its cut (LogLineText::clientText) and a held-back count; then
        // about 20 such lines a second, fewer the longer they are.
        double bytesPerSecond = 8192;
        double burstBytes = 40960;
    };

    // What a line is taken to weigh when its caller cannot tell before it
    // is built: a line with a piece of client text at its cut.
    static constexpr std::size_t kUnmeasuredLineBytes = 384;

    UnprovenLogBudget(const Clock& clock, Settings settings);

    // The host's instance (system clock, default settings).
    static const std::shared_ptr<UnprovenLogBudget>& shared();

    // Whether `lines` more lines of `bytes` bytes in all (written together)
    // fit now: when they do, the number of lines held back host-wide since
    // the last that fitted (they tell it); none when these are held back too.
    std::optional<std::size_t> admit(std::size_t lines = 1, std::size_t bytes = kUnmeasuredLineBytes);

    // For lines some other bound already keeps rare, which must never be
    // held back (a wrong PIN the PIN limiter let through: the trace of a
    // guess). They are written whatever room there is, take what room there
    // is, and tell the count of the lines held back before them. Their
    // client text is cut like any other's, which keeps their bytes few.
    std::size_t admitAlways(std::size_t lines = 1, std::size_t bytes = kUnmeasuredLineBytes);

    // Full again, with nothing counted as held back.
    void refillForTesting();

private:
    void refill(Clock::TimePoint now);

    const Clock& clock_;
    const Settings settings_;
    std::mutex lock_;
    double tokens_;
    double byteTokens_;
    Clock::TimePoint refilledAt_;
    std::size_t heldBack_ = 0;
};

}  // namespace velto
