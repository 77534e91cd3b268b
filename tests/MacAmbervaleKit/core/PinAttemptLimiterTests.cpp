#include "MacAmbervaleKit/core/PinAttemptLimiter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/LogCapture.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

class PinAttemptLimiterTest : public ::testing::Test {
protected:
    // Counts the checks that really ran: a paused source must not reach them.
    bool tryPIN(const std::string& source, bool right) {
        return limiter.attempt(source, [&] {
            ++checks;
            return right;
        });
    }

    void fail(const std::string& source, int times) {
        for (int i = 0; i < times; ++i) EXPECT_FALSE(tryPIN(source, false));
    }

    ManualClock clock;
    PinAttemptLimiter limiter{clock, PinAttemptLimiter::Settings{}};
    int checks = 0;
    test::LogCapture log;
};

TEST_F(PinAttemptLimiterTest, FiveFailuresPauseTheAddressAndEvenTheRightPINIsRefusedUncheckedMeanwhile) {
    fail("10.0.0.7", 4);
    EXPECT_FALSE(limiter.isPaused("10.0.0.7"));
    fail("10.0.0.7", 1);
    EXPECT_TRUE(limiter.isPaused("10.0.0.7"));
    EXPECT_TRUE(log.contains("[auth] pin attempts from 10.0.0.7 paused for 1s"));

    const int checksBefore = checks;
    EXPECT_FALSE(tryPIN("10.0.0.7", true));
    EXPECT_EQ(checks, checksBefore);
    // Another address is not affected.
    EXPECT_TRUE(tryPIN("10.0.0.8", true));

    clock.advance(1s);
    EXPECT_TRUE(tryPIN("10.0.0.7", true));
    EXPECT_FALSE(limiter.isPaused("10.0.0.7"));
}

TEST_F(PinAttemptLimiterTest, EveryFurtherFailureDoublesThePauseUpToFifteenMinutes) {
    std::vector<long long> pauses;
    fail("10.0.0.7", 5);
    for (int failure = 6; failure <= 18; ++failure) {
        clock.advance(15min);  // past any pause: the failure is checked and counted
        fail("10.0.0.7", 1);
    }
    const std::string text = log.text();
    for (const char* line : {"paused for 1s", "paused for 2s", "paused for 4s", "paused for 512s",
                             "paused for 900s"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(text.find("paused for 1024s"), std::string::npos);
    clock.advance(899s);
    EXPECT_TRUE(limiter.isPaused("10.0.0.7"));
    clock.advance(1s);
    EXPECT_FALSE(limiter.isPaused("10.0.0.7"));
}

TEST_F(PinAttemptLimiterTest, ASuccessClearsTheCount) {
    fail("10.0.0.7", 4);
    EXPECT_TRUE(tryPIN("10.0.0.7", true));
    fail("10.0.0.7", 4);
    EXPECT_FALSE(limiter.isPaused("10.0.0.7"));
}

TEST_F(PinAttemptLimiterTest, AHostWideBudgetBoundsGuessesSpreadOverManyAddresses) {
    // 60 failures a minute host-wide: twelve addresses at four failures each
    // stay below every per-address pause, yet the budget runs out.
    for (int address = 1; address <= 15; ++address) fail("10.0.1." + std::to_string(address), 4);
    const int checksBefore = checks;
    EXPECT_FALSE(tryPIN("10.0.2.1", true));
    EXPECT_EQ(checks, checksBefore);
    EXPECT_TRUE(log.contains("pin attempts from every address paused"));
    // One failure's worth of budget comes back every second.
    clock.advance(1s);
    EXPECT_TRUE(tryPIN("10.0.2.1", true));
}

TEST_F(PinAttemptLimiterTest, ManyAddressesCannotPushAPausedOneOutOfMemory) {
    PinAttemptLimiter::Settings settings;
    settings.rememberedAddresses = 8;
    settings.hostFailuresPerMinute = 1000000;
    PinAttemptLimiter small(clock, settings);
    auto failOn = [&](const std::string& source) { small.attempt(source, [] { return false; }); };
    for (int i = 0; i < 5; ++i) failOn("10.0.0.7");
    for (int address = 0; address < 100; ++address) failOn("10.9.0." + std::to_string(address));
    EXPECT_TRUE(small.isPaused("10.0.0.7"));
}

struct KeyCase {
    std::string address;
    std::string key;
};

class PinAttemptSourceKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(PinAttemptSourceKey, CountsIPv4AddressesAloneAndIPv6ByTheirSlash64) {
    EXPECT_EQ(PinAttemptLimiter::sourceKey(GetParam().address), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(Cases, PinAttemptSourceKey,
                         ::testing::Values(KeyCase{"192.168.1.20", "192.168.1.20"},
                                           KeyCase{"::ffff:192.168.1.20", "192.168.1.20"},
                                           KeyCase{"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
                                           KeyCase{"[2001:db8:1:2::9]", "2001:db8:1:2::/64"},
                                           KeyCase{"::1", "::/64"}, KeyCase{"not an address", "not an address"}));

}  // namespace
}  // namespace velto
