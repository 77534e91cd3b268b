#include "MacAmbervaleKit/media/CaptureFailureLog.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velto {
namespace {

using namespace std::chrono_literals;

// One failure after another on the engine's clock, with the line (if any)
// each one is to write.
TEST(CaptureFailureLogTests, AReasonIsWrittenWhenNewAndThenOnceAMinuteWithItsRepeats) {
    struct Step {
        Clock::Duration at;
        const char* reason;
        std::optional<std::string> line;
    };
    const Step steps[] = {
        {0s, "A", "capture failed: A"},
        {0s, "A", std::nullopt},
        {2500ms, "A", std::nullopt},
        {59999ms, "A", std::nullopt},
        {60s, "A", "capture failed: A (3 more since the last line)"},
        {61s, "A", std::nullopt},
        {62s, "B", "capture failed: B"},
        {63s, "A", "capture failed: A"},
        {64s, "A", std::nullopt},
        {123s, "A", "capture failed: A (1 more since the last line)"},
        {200s, "A", "capture failed: A"},
    };
    ManualClock clock;
    CaptureFailureLog log;
    const auto start = clock.now();
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.reason) + " at " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count()));
        EXPECT_EQ(log.admit(step.reason, start + step.at), step.line);
    }
}

// A host without a display retries every 2.5 s: over 65 s that is two lines.
TEST(CaptureFailureLogTests, AWatchdogRetryingForSixtyFiveSecondsWritesTwoLines) {
    ManualClock clock;
    CaptureFailureLog log;
    int written = 0;
    std::optional<std::string> last;
    for (auto at = 0ms; at <= 65s; at += 2500ms) {
        if (auto line = log.admit("No X display is set (DISPLAY is empty).", clock.now() + at)) {
            ++written;
            last = line;
        }
    }
    EXPECT_EQ(written, 2);
    EXPECT_EQ(last, "capture failed: No X display is set (DISPLAY is empty). (23 more since the last line)");
}

}  // namespace
}  // namespace velto
