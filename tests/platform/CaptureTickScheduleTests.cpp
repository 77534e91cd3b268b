#include "platform/CaptureTickSchedule.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;
using TickClock = CaptureTickSchedule::Clock;

const TickClock::time_point kStart{1000s};
constexpr auto kInterval = 10ms;

TEST(CaptureTickScheduleTests, DeadlinesStayOnTheStartsGridHoweverLateEachGrabIs) {
    CaptureTickSchedule schedule(kInterval, kStart);
    // Each grab happens 7 ms after its deadline and takes time; a schedule
    // counting from the end of the work would slip 7 ms per tick.
    for (int tick = 0; tick < 100; ++tick) {
        ASSERT_TRUE(schedule.mayGrab(kStart + tick * kInterval + 7ms)) << "tick " << tick;
        schedule.delivered();
        EXPECT_EQ(schedule.nextDeadline(), kStart + (tick + 1) * kInterval) << "tick " << tick;
    }
}

TEST(CaptureTickScheduleTests, ADeliveredPeriodWaitsForTheNextDeadline) {
    CaptureTickSchedule schedule(kInterval, kStart);
    ASSERT_TRUE(schedule.mayGrab(kStart));
    schedule.delivered();
    EXPECT_FALSE(schedule.mayGrab(kStart + 1ms));
    EXPECT_FALSE(schedule.mayGrab(kStart + kInterval - 1ns));
    EXPECT_TRUE(schedule.mayGrab(kStart + kInterval));
}

TEST(CaptureTickScheduleTests, APeriodThatDeliveredNothingStaysOpenUntilItDelivers) {
    CaptureTickSchedule schedule(kInterval, kStart);
    // Nothing had changed at the deadline: a change seen 4 ms later is grabbed then.
    ASSERT_TRUE(schedule.mayGrab(kStart));
    EXPECT_TRUE(schedule.mayGrab(kStart + 4ms));
    EXPECT_EQ(schedule.nextDeadline(), kStart + kInterval);
    schedule.delivered();
    EXPECT_FALSE(schedule.mayGrab(kStart + 6ms));
}

TEST(CaptureTickScheduleTests, NothingMayBeGrabbedBeforeTheFirstDeadline) {
    CaptureTickSchedule schedule(kInterval, kStart);
    EXPECT_FALSE(schedule.mayGrab(kStart - 1ms));
}

TEST(CaptureTickScheduleTests, MissedTicksAreSkippedNotMadeUpFor) {
    struct Case {
        TickClock::duration late;
        TickClock::time_point next;
    };
    const std::vector<Case> cases{
        {0ms, kStart + kInterval},
        {9ms, kStart + kInterval},
        {10ms, kStart + 2 * kInterval},
        {35ms, kStart + 4 * kInterval},
        {3s, kStart + 3s + kInterval},
    };
    for (const auto& c : cases) {
        CaptureTickSchedule schedule(kInterval, kStart);
        ASSERT_TRUE(schedule.mayGrab(kStart + c.late));
        schedule.delivered();
        EXPECT_EQ(schedule.nextDeadline(), c.next) << "late by " << c.late.count() << " ns";
        // One picture for all the missed ticks, not a burst.
        EXPECT_FALSE(schedule.mayGrab(c.next - 1ns)) << "late by " << c.late.count() << " ns";
    }
}

}  // namespace
}  // namespace velto
