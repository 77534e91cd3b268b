#include "MacAmbervaleKit/core/Clock.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/MainActor.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using Awaitable = boost::asio::awaitable<void>;

class ManualClockTests : public ::testing::Test {
protected:
    void SetUp() override { actor.start(); }
    void TearDown() override { actor.stop(); }

    // Seconds since the clock's start, as seen by the code under test.
    double elapsed() const { return std::chrono::duration<double>(clock.now() - start).count(); }

    MainActor actor;
    ManualClock clock;
    Clock::TimePoint start = clock.now();
    std::mutex mutex;
    std::vector<std::string> events;

    void record(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
};

TEST_F(ManualClockTests, WakesSleepersInOrderOfTheirTimeAtTheirOwnTime) {
    for (auto [name, seconds] : std::vector<std::pair<std::string, int>>{{"c", 3}, {"a", 1}, {"b", 2}, {"b2", 2}}) {
        actor.spawn([this, name, seconds]() -> Awaitable {
            bool slept = co_await clock.sleep(std::chrono::seconds(seconds));
            record(name + "@" + std::to_string(elapsed()).substr(0, 3) + (slept ? "" : " stopped"));
        });
    }
    ASSERT_TRUE(clock.waitForSleepers(4));
    clock.advance(10s);
    EXPECT_EQ(events, (std::vector<std::string>{"a@1.0", "b@2.0", "b2@2.0", "c@3.0"}));
    EXPECT_EQ(elapsed(), 10.0);
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST_F(ManualClockTests, NothingWakesBeforeItsTime) {
    actor.spawn([this]() -> Awaitable {
        co_await clock.sleep(1s);
        record("woke");
    });
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(999ms);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(clock.nextWakeTime(), start + 1s);
    clock.advance(1ms);
    EXPECT_EQ(events, std::vector<std::string>{"woke"});
}

// The recovery back-off: 1, 2, 4, 8, 15, 15 ... seconds, each sleep starting
// when the previous one ended. One large advance must run the whole series.
TEST_F(ManualClockTests, SleeperThatSleepsAgainIsWokenAgainWithinTheSameAdvance) {
    actor.spawn([this]() -> Awaitable {
        double backoff = 1;
        for (int attempt = 0; attempt < 6; ++attempt) {
            co_await clock.sleep(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(backoff)));
            record(std::to_string(static_cast<int>(elapsed())));
            backoff = std::min(backoff * 2, 15.0);
        }
    });
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(40s);
    EXPECT_EQ(events, (std::vector<std::string>{"1", "3", "7", "15", "30"}));
    clock.advance(5s);
    EXPECT_EQ(events.back(), "45");
}

TEST_F(ManualClockTests, StopEndsTheSleepAtOnceWithoutMovingTime) {
    std::stop_source stop;
    std::promise<bool> result;
    actor.spawn([&]() -> Awaitable { result.set_value(co_await clock.sleep(1h, stop.get_token())); });
    ASSERT_TRUE(clock.waitForSleepers(1));
    stop.request_stop();
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(future.get());
    EXPECT_EQ(clock.sleeperCount(), 0u);
    EXPECT_EQ(clock.now(), start);

    // A later advance past the old wake time has nobody left to wake.
    clock.advance(2h);
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST_F(ManualClockTests, AlreadyStoppedOrZeroSleepsAnswerAtOnce) {
    std::stop_source stopped;
    stopped.request_stop();
    auto answers = actor.run([&]() -> boost::asio::awaitable<std::pair<bool, bool>> {
        bool afterStop = co_await clock.sleep(5s, stopped.get_token());
        bool zero = co_await clock.sleep(0s);
        co_return std::pair{afterStop, zero};
    });
    EXPECT_FALSE(answers.first);
    EXPECT_TRUE(answers.second);
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST_F(ManualClockTests, DateMovesWithTheClock) {
    ManualClock dated(ManualClock::defaultStartDate());
    dated.advance(90s);
    EXPECT_EQ(formatISO8601(dated.date()), "2026-01-01T00:01:30Z");
}

TEST(SystemClockTests, ShortSleepPassesAndStopCutsALongOneShort) {
    MainActor actor;
    actor.start();
    SystemClock& clock = SystemClock::shared();

    auto before = clock.now();
    EXPECT_TRUE(actor.run(clock.sleep(2ms)));
    EXPECT_GE(clock.now() - before, 2ms);

    std::stop_source stop;
    std::promise<void> asleep;
    auto result = actor.submit([&]() -> boost::asio::awaitable<bool> {
        asleep.set_value();
        co_return co_await clock.sleep(1h, stop.get_token());
    });
    asleep.get_future().wait();
    stop.request_stop();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(result.get());
}

}  // namespace
}  // namespace velto
