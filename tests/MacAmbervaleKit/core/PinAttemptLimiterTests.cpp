#include "MacAmbervaleKit/core/PinAttemptLimiter.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "MacAmbervaleKit/core/UnprovenLogBudget.hpp"
#include "protocol/wire/JSONDate.hpp"
#include "protocol/wire/JSONText.hpp"
#include "support/LogCapture.hpp"
#include "support/TestSupport.hpp"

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
    EXPECT_TRUE(log.contains("pin attempts from addresses without a recent login paused"));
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

// Drains the host-wide bucket with wrong PINs from twenty addresses, four
// each, which stay below every per-address pause.
void exhaustHostWide(PinAttemptLimiter& limiter) {
    for (int address = 1; address <= 20; ++address) {
        for (int i = 0; i < 4; ++i) limiter.attempt("10.0.1." + std::to_string(address), [] { return false; });
    }
}

TEST_F(PinAttemptLimiterTest, AKnownAddressIsNotPausedByTheHostWideCountButANewOneIs) {
    EXPECT_TRUE(tryPIN("192.168.1.20", true));
    EXPECT_TRUE(limiter.isKnown("192.168.1.20"));
    EXPECT_FALSE(limiter.isKnown("192.168.1.21"));
    exhaustHostWide(limiter);

    const int checksBefore = checks;
    EXPECT_FALSE(tryPIN("192.168.1.21", true)) << "never seen: refused by the host-wide pause";
    EXPECT_EQ(checks, checksBefore) << "and not even checked";
    EXPECT_TRUE(tryPIN("192.168.1.20", true)) << "known: its right PIN gets in at once";
    EXPECT_FALSE(tryPIN("192.168.1.20", false));
    EXPECT_EQ(checks, checksBefore + 2) << "a known address's PINs are checked";
    EXPECT_TRUE(log.contains("pin attempts from addresses without a recent login paused"));
}

// The host-wide pause is said once per pause, so the budget of lines about
// unproven clients, which the guesses themselves use up, never holds it back.
TEST_F(PinAttemptLimiterTest, TheHostWidePauseIsLoggedWhenTheGuessesUsedUpTheLogBudget) {
    const auto& budget = UnprovenLogBudget::shared();
    struct Refill {
        const std::shared_ptr<UnprovenLogBudget>& budget;
        ~Refill() { budget->refillForTesting(); }
    } refill{budget};
    while (budget->admit()) {
    }
    exhaustHostWide(limiter);
    EXPECT_FALSE(tryPIN("192.168.1.21", true));
    EXPECT_TRUE(log.contains("pin attempts from addresses without a recent login paused"));
}

TEST_F(PinAttemptLimiterTest, AKnownAddressIsStillPausedByItsOwnWrongPINs) {
    EXPECT_TRUE(tryPIN("192.168.1.20", true));
    exhaustHostWide(limiter);
    fail("192.168.1.20", 5);
    EXPECT_TRUE(limiter.isPaused("192.168.1.20"));
    const int checksBefore = checks;
    EXPECT_FALSE(tryPIN("192.168.1.20", true));
    EXPECT_EQ(checks, checksBefore);
    EXPECT_TRUE(log.contains("pin attempts from 192.168.1.20 paused for 1s"));
    clock.advance(1s);
    EXPECT_TRUE(tryPIN("192.168.1.20", true)) << "its pause is over; the host-wide one does not hold it";
}

// An SSH key proves the owner as the PIN does.
TEST_F(PinAttemptLimiterTest, ASuccessWithoutThePINMakesTheAddressKnownAndClearsItsFailures) {
    fail("192.168.1.20", 4);
    limiter.recordSuccess("192.168.1.20");
    EXPECT_TRUE(limiter.isKnown("192.168.1.20"));
    fail("192.168.1.20", 4);
    EXPECT_FALSE(limiter.isPaused("192.168.1.20")) << "the count started over";
    exhaustHostWide(limiter);
    EXPECT_TRUE(tryPIN("192.168.1.20", true));
    limiter.recordSuccess("unknown");
    EXPECT_FALSE(limiter.isKnown("unknown")) << "a peer that could not be told is no one in particular";
}

TEST_F(PinAttemptLimiterTest, AnAddressIsKnownForThirtyDaysAfterItsLastSuccess) {
    EXPECT_TRUE(tryPIN("192.168.1.20", true));
    clock.advance(std::chrono::hours(24 * 30) - 1s);
    EXPECT_TRUE(limiter.isKnown("192.168.1.20"));
    clock.advance(1s);
    EXPECT_FALSE(limiter.isKnown("192.168.1.20"));
    exhaustHostWide(limiter);
    const int checksBefore = checks;
    EXPECT_FALSE(tryPIN("192.168.1.20", true)) << "forgotten: paused with everyone else";
    EXPECT_EQ(checks, checksBefore);
}

TEST_F(PinAttemptLimiterTest, KnownAddressesAreBounded) {
    PinAttemptLimiter::Settings settings;
    settings.knownAddresses = 3;
    PinAttemptLimiter small(clock, settings);
    for (int address = 1; address <= 5; ++address) {
        small.recordSuccess("10.0.0." + std::to_string(address));
        clock.advance(std::chrono::hours(25));
    }
    EXPECT_FALSE(small.isKnown("10.0.0.1"));
    EXPECT_FALSE(small.isKnown("10.0.0.2"));
    for (const char* address : {"10.0.0.3", "10.0.0.4", "10.0.0.5"}) EXPECT_TRUE(small.isKnown(address)) << address;
}

class PinAttemptKnownFile : public PinAttemptLimiterTest {
protected:
    Json stored() const { return parseJSON(test::readFile(file)); }
    mode_t mode() const {
        struct stat info {};
        return ::stat(file.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
    }

    test::TempDir folder;
    std::filesystem::path file = folder / PinAttemptLimiter::kKnownAddressesFileName;
};

// A restart must not forget who logged in: the addresses are kept in an
// owner-only file and read back by the next limiter.
TEST_F(PinAttemptKnownFile, KnownAddressesSurviveARestartInAnOwnerOnlyFile) {
    limiter.keepKnownAddressesIn(file);
    EXPECT_FALSE(std::filesystem::exists(file)) << "nothing to keep yet";
    EXPECT_TRUE(tryPIN("192.168.1.20", true));
    limiter.recordSuccess("2001:db8:1:2::/64");
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(mode(), 0600u);
    const Json written = stored();
    EXPECT_EQ(written["addresses"]["192.168.1.20"], formatISO8601(clock.date()));
    EXPECT_TRUE(written["addresses"].contains("2001:db8:1:2::/64"));

    PinAttemptLimiter restarted(clock, PinAttemptLimiter::Settings{});
    EXPECT_FALSE(restarted.isKnown("192.168.1.20"));
    restarted.keepKnownAddressesIn(file);
    EXPECT_TRUE(restarted.isKnown("192.168.1.20"));
    EXPECT_TRUE(restarted.isKnown("2001:db8:1:2::/64"));
    exhaustHostWide(restarted);
    EXPECT_TRUE(restarted.attempt("192.168.1.20", [] { return true; }));
    EXPECT_FALSE(restarted.attempt("192.168.1.21", [] { return true; }));
}

// The agent port checks the PIN on every request: the file is written when
// an address is new or its stamp a day old, not at every success; the
// stamps are thus up to a day old.
TEST_F(PinAttemptKnownFile, TheFileIsRewrittenOnlyForANewAddressOrADayOldStamp) {
    limiter.keepKnownAddressesIn(file);
    EXPECT_TRUE(tryPIN("192.168.1.20", true));
    const std::string first = formatISO8601(clock.date());
    clock.advance(std::chrono::hours(23));
    EXPECT_TRUE(tryPIN("192.168.1.20", true));
    EXPECT_EQ(stored()["addresses"]["192.168.1.20"], first);
    clock.advance(std::chrono::hours(1));
    EXPECT_TRUE(tryPIN("192.168.1.20", true));
    EXPECT_EQ(stored()["addresses"]["192.168.1.20"], formatISO8601(clock.date()));
}

TEST_F(PinAttemptKnownFile, ExpiredAndMalformedEntriesAreNotRead) {
    const std::string recent = formatISO8601(clock.date() - std::chrono::hours(24 * 29));
    const std::string expired = formatISO8601(clock.date() - std::chrono::hours(24 * 30));
    test::writeFile(file, R"({"addresses": {"10.0.0.1": ")" + recent + R"(", "10.0.0.2": ")" + expired +
                              R"(", "10.0.0.3": 17, "10.0.0.4": "yesterday"}})");
    limiter.keepKnownAddressesIn(file);
    EXPECT_TRUE(limiter.isKnown("10.0.0.1"));
    for (const char* address : {"10.0.0.2", "10.0.0.3", "10.0.0.4"}) EXPECT_FALSE(limiter.isKnown(address)) << address;
}

// A file that does not decode is logged and kept aside; the next address
// known replaces it.
TEST_F(PinAttemptKnownFile, AnUnreadableFileIsLoggedAndSetAside) {
    test::writeFile(file, "{not json");
    limiter.keepKnownAddressesIn(file);
    EXPECT_TRUE(log.contains("known PIN addresses file"));
    EXPECT_TRUE(tryPIN("192.168.1.20", true));
    EXPECT_TRUE(stored()["addresses"].contains("192.168.1.20"));
    EXPECT_EQ(test::readFile(folder / (std::string(PinAttemptLimiter::kKnownAddressesFileName) + ".corrupt")),
              "{not json");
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
