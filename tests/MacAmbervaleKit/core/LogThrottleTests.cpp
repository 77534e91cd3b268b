#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogLineText.hpp"
#include "MacAmbervaleKit/core/LogThrottle.hpp"
#include "MacAmbervaleKit/core/UnprovenLogBudget.hpp"
#include "support/LogCapture.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using HeldBack = LogThrottle::HeldBack;

// Pacing alone: no host-wide budget.
TEST(LogThrottle, OneLineASecondPerKeyTellingHowManyWereHeldBack) {
    ManualClock clock;
    LogThrottle throttle(1s, 4096, nullptr);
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
        const auto admitted = throttle.admit(steps[i].key, clock.now());
        ASSERT_EQ(admitted.has_value(), steps[i].admitted.has_value());
        if (admitted) {
            EXPECT_EQ(*admitted, (HeldBack{*steps[i].admitted, 0}));
        }
    }
}

TEST(LogThrottle, TheSuffixTellsWhatWasHeldBack) {
    EXPECT_EQ(LogThrottle::heldBackSuffix({0, 0}), "");
    EXPECT_EQ(LogThrottle::heldBackSuffix({3, 0}), " (3 more since the last line)");
    EXPECT_EQ(LogThrottle::heldBackSuffix({0, 812}), " (812 held back host-wide)");
    EXPECT_EQ(LogThrottle::heldBackSuffix({3, 812}), " (3 more since the last line; 812 held back host-wide)");
}

// Many keys at once cannot grow the table past its bound; a key forgotten
// that way starts over with a line of its own.
TEST(LogThrottle, RemembersABoundedNumberOfKeys) {
    ManualClock clock;
    LogThrottle throttle(1s, 4, nullptr);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(throttle.admit("k" + std::to_string(i), clock.now()), HeldBack{}) << i;
    EXPECT_EQ(throttle.admit("k99", clock.now()), std::nullopt);
    clock.advance(1s);
    EXPECT_EQ(throttle.admit("k99", clock.now()), (HeldBack{1, 0}));
}

// 250 addresses, each paced on its own, asking for lines of three kinds ten
// times a second through three throttles (the agent port, the SSH server, the
// input port) that share one budget, for two minutes: together they write no
// more than the budget's burst and rate allow, and the lines written account
// for every event, their own key's and the others'.
TEST(LogThrottle, ManySourcesShareOneBudgetAndTheLinesWrittenAccountForEveryEvent) {
    ManualClock clock;
    auto budget = std::make_shared<UnprovenLogBudget>(clock, UnprovenLogBudget::Settings{20, 100});
    std::vector<std::unique_ptr<LogThrottle>> throttles;
    for (int i = 0; i < 3; ++i) throttles.push_back(std::make_unique<LogThrottle>(1s, 4096, budget));
    const char* kinds[] = {"ping", "pin", "connected"};

    std::size_t events = 0, written = 0, sameKeyTold = 0, hostWideTold = 0;
    std::map<std::string, std::size_t> pending;  // per key: events not yet told by a line of the key
    for (int tick = 0; tick < 1200; ++tick) {
        for (int address = 2; address <= 251; ++address) {
            for (int kind = 0; kind < 3; ++kind) {
                const std::string key = "127.0.0." + std::to_string(address) + " " + kinds[kind];
                ++events;
                ++pending[key];
                const auto admitted = throttles[static_cast<std::size_t>(kind)]->admit(key, clock.now());
                if (!admitted) continue;
                ++written;
                sameKeyTold += admitted->sameKey;
                hostWideTold += admitted->hostWide;
                EXPECT_EQ(admitted->sameKey + 1, pending[key]) << key;
                pending[key] = 0;
            }
        }
        clock.advance(100ms);
    }
    EXPECT_LE(written, 100u + 20u * 120u);
    EXPECT_GE(written, 20u * 119u) << "the budget refills at its rate";
    std::size_t untold = 0;
    for (const auto& [key, count] : pending) untold += count;
    EXPECT_EQ(written + sameKeyTold + untold, events) << "every event is written or counted on its key's next line";
    // The budget's count is of lines it refused; the throttles ask it only
    // once a key's second has passed, so it saw fewer than all events.
    EXPECT_GT(hostWideTold, 0u);
    EXPECT_LT(hostWideTold, events);
}

// The budget alone: lines that each client causes only rarely.
TEST(LogThrottle, HostWideLinesTakeTheBudgetAndTellWhatItHeldBack) {
    ManualClock clock;
    auto budget = std::make_shared<UnprovenLogBudget>(clock, UnprovenLogBudget::Settings{20, 100});
    LogThrottle paced(1s, 4096, budget);
    LogThrottle other(1s, 4096, budget);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(other.admitHostWide(), HeldBack{}) << i;
    EXPECT_EQ(other.admitHostWide(), std::nullopt);
    EXPECT_EQ(paced.admit("10.0.0.1 ping", clock.now()), std::nullopt) << "the other throttle used the budget up";
    EXPECT_EQ(other.admitHostWide(), std::nullopt);
    clock.advance(50ms);  // one line's worth at 20 a second
    EXPECT_EQ(paced.admit("10.0.0.1 ping", clock.now()), (HeldBack{1, 3}));
    EXPECT_EQ(paced.admit("10.0.0.1 ping", clock.now()), std::nullopt);

    // Two lines written together need room for both.
    clock.advance(50ms);
    EXPECT_EQ(paced.admit("10.0.0.2 ping", clock.now(), 2), std::nullopt);
    clock.advance(50ms);
    EXPECT_EQ(paced.admit("10.0.0.2 ping", clock.now(), 2), (HeldBack{1, 2}));

    test::LogCapture log;
    clock.advance(1s);
    other.logLineHostWide("pin attempts from 10.0.0.3 paused for 1s", "auth");
    EXPECT_TRUE(log.contains("[auth] pin attempts from 10.0.0.3 paused for 1s\n"));
}

// Lines another bound keeps rare (a checked wrong PIN) are written with the
// budget spent, still paced per key; they tell what the budget held back and
// take what room there is, so the budget's rate still holds for the rest.
TEST(LogThrottle, LinesThatMustBeWrittenPassASpentBudgetAndTakeWhatRoomThereIs) {
    ManualClock clock;
    auto budget = std::make_shared<UnprovenLogBudget>(clock, UnprovenLogBudget::Settings{20, 4});
    LogThrottle throttle(1s, 4096, budget);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(throttle.admitHostWide()) << i;
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(throttle.admitHostWide()) << i;
    const auto always = LogThrottle::HostWide::always;
    EXPECT_EQ(throttle.admit("10.0.0.1 pin", clock.now(), 1, always), (HeldBack{0, 3}));
    EXPECT_EQ(throttle.admit("10.0.0.1 pin", clock.now(), 1, always), std::nullopt) << "still paced per key";
    EXPECT_EQ(throttle.admit("10.0.0.2 pin", clock.now(), 1, always), (HeldBack{0, 0}));

    clock.advance(50ms);  // one line's worth, which the next line that must be written takes
    test::LogCapture log;
    throttle.logLineAlways("SSH auth FAIL user=velto via=password", "auth");
    EXPECT_TRUE(log.contains("[auth] SSH auth FAIL user=velto via=password\n"));
    EXPECT_FALSE(throttle.admitHostWide()) << "the room that came back was taken";
    clock.advance(50ms);
    EXPECT_EQ(throttle.admitHostWide(), (HeldBack{0, 1}));
}

TEST(UnprovenLogBudget, RefillsAtItsRateUpToItsBurst) {
    ManualClock clock;
    UnprovenLogBudget budget(clock, UnprovenLogBudget::Settings{20, 100});
    std::size_t admitted = 0;
    for (int i = 0; i < 150; ++i) admitted += budget.admit().has_value();
    EXPECT_EQ(admitted, 100u);
    clock.advance(1s);
    admitted = 0;
    std::optional<std::size_t> first;
    for (int i = 0; i < 50; ++i) {
        const auto told = budget.admit();
        if (told && !first) first = told;
        admitted += told.has_value();
    }
    EXPECT_EQ(admitted, 20u);
    EXPECT_EQ(first, 50u) << "the first line after the refill tells the 50 held back before it";
    clock.advance(std::chrono::hours(1));
    admitted = 0;
    for (int i = 0; i < 150; ++i) admitted += budget.admit().has_value();
    EXPECT_EQ(admitted, 100u) << "a quiet hour fills the bucket only to its burst";
}

// What pushes older lines out of the log is bytes: a few long lines weigh as
// much as thousands of short ones, so the budget holds bytes as well as lines.
TEST(UnprovenLogBudget, CountsBytesAsWellAsLines) {
    ManualClock clock;
    UnprovenLogBudget budget(clock, UnprovenLogBudget::Settings{20, 100, 1000, 5000});
    struct Step {
        std::chrono::milliseconds after;
        std::size_t lines;
        std::size_t bytes;
        std::optional<std::size_t> told;  // none: held back
    };
    const Step steps[] = {
        {0ms, 1, 2000, 0},      // 3000 bytes left
        {0ms, 2, 3000, 0},      // the last byte of the burst
        {0ms, 1, 1, std::nullopt},
        {500ms, 1, 600, std::nullopt},  // 500 bytes back, not 600: lines to spare do not help
        {100ms, 1, 600, 2},     // 600 back: it tells the two held back before it
        {0ms, 1, 0, 0},         // weightless lines still take a line
        {10s, 1, 5001, std::nullopt},   // more than the whole burst never fits
        {0ms, 1, 5000, 1},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        clock.advance(steps[i].after);
        EXPECT_EQ(budget.admit(steps[i].lines, steps[i].bytes), steps[i].told);
    }
}

// A line that must be written passes an empty byte bucket, and takes what
// room there is, so lines that need room wait for the bytes it wrote.
TEST(UnprovenLogBudget, LinesWrittenAlwaysTakeTheirBytesFromTheRoomThereIs) {
    ManualClock clock;
    UnprovenLogBudget budget(clock, UnprovenLogBudget::Settings{20, 100, 1000, 5000});
    ASSERT_TRUE(budget.admit(1, 4000));
    EXPECT_FALSE(budget.admit(1, 2000));
    EXPECT_EQ(budget.admitAlways(1, 3000), 1u) << "written whatever room there is, telling the line held back";
    clock.advance(1s);
    EXPECT_FALSE(budget.admit(1, 1001)) << "the bucket was emptied, not overdrawn: one second's bytes are back";
    EXPECT_TRUE(budget.admit(1, 1000));
}

// Many addresses, each paced alone, with lines that carry a 250 KB name:
// what reaches the log is the budget's bytes, however long the names and
// however many the addresses.
TEST(LogThrottle, LongClientTextFromManyAddressesWritesNoMoreThanTheByteBudget) {
    ManualClock clock;
    const UnprovenLogBudget::Settings settings{};
    auto budget = std::make_shared<UnprovenLogBudget>(clock, settings);
    LogThrottle throttle(1s, 4096, budget);
    const std::string name = LogLineText::clientText(std::string(250000, 'n'));
    test::LogCapture log;
    const std::size_t before = log.text().size();
    constexpr int kSeconds = 30, kAddresses = 250;
    std::size_t admittedBytes = 0;
    for (int tick = 0; tick < kSeconds * 10; ++tick) {
        clock.advance(100ms);
        for (int address = 0; address < kAddresses; ++address) {
            const std::string message = "SSH auth reject user='" + name + "' isolation=false";
            const std::string key = "127.0.0." + std::to_string(address) + " reject";
            if (const auto heldBack = throttle.admit(key, clock.now(), 1, LogThrottle::HostWide::needsRoom,
                                                     LogThrottle::lineBytes(message, "auth"))) {
                admittedBytes += LogThrottle::lineBytes(message, "auth");
                AmbervaleFileLogger::logLine(message + LogThrottle::heldBackSuffix(*heldBack), "auth");
            }
        }
    }
    const std::string text = log.text();
    const std::size_t written = text.size() - before;
    const double allowed = settings.burstBytes + settings.bytesPerSecond * kSeconds;
    EXPECT_LE(static_cast<double>(admittedBytes), allowed);
    // What was measured is what the file got (the capture's own mark aside).
    EXPECT_LE(written, admittedBytes + 64);
    EXPECT_GE(static_cast<double>(written), allowed * 0.8) << "the budget is spent, not left idle";
    std::size_t longest = 0;
    for (std::size_t at = before; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        longest = std::max(longest, (end == std::string::npos ? text.size() : end) - at);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    EXPECT_LT(longest, 512u) << "each line carries the name cut to its bound";
}

}  // namespace
}  // namespace velto
