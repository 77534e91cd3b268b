#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/LogThrottle.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottle, OneLineASecondPerKeyTellingHowManyWereHeldBack) {
    ManualClock clock;
    LogThrottle throttle;
    struct Step {
        Clock::Duration advance;
        std::string key;
        std::optional<std::size_t> admitted;
    };
    const std::vector<Step> steps = {
        {0s, "10.0.0.1", 0},
        {0s, "10.0.0.1", std::nullopt},
        {500ms, "10.0.0.1", std::nullopt},
        {0s, "10.0.0.2", 0},  // another key has its own pace
        {499ms, "10.0.0.1", std::nullopt},
        {1ms, "10.0.0.1", 3},  // a second after the last line written
        {0s, "10.0.0.1", std::nullopt},
        {10s, "10.0.0.1", 1},
        {10s, "10.0.0.1", 0},  // a quiet spell tells nothing held back
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        clock.advance(steps[i].advance);
        EXPECT_EQ(throttle.admit(steps[i].key, clock.now()), steps[i].admitted);
    }
    EXPECT_EQ(LogThrottle::heldBackSuffix(0), "");
    EXPECT_EQ(LogThrottle::heldBackSuffix(3), " (3 more since the last line)");
}

// Many keys at once cannot grow the table past its bound; a key forgotten
// that way starts over with a line of its own.
TEST(LogThrottle, RemembersABoundedNumberOfKeys) {
    ManualClock clock;
    LogThrottle throttle(1s, 4);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(throttle.admit("k" + std::to_string(i), clock.now()), 0u) << i;
    EXPECT_EQ(throttle.admit("k99", clock.now()), std::nullopt);
    clock.advance(1s);
    EXPECT_EQ(throttle.admit("k99", clock.now()), 1u);
}

}  // namespace
}  // namespace velto
