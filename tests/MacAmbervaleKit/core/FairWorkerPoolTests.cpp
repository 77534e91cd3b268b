#include "MacAmbervaleKit/core/FairWorkerPool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace velto {
namespace {

// Only ends a run in which the awaited job never comes.
constexpr auto kHung = std::chrono::seconds(60);

// Jobs that tell when they start and then wait until they are let go.
class HeldJobs {
public:
    std::function<void()> job(const std::string& name) {
        return [this, name, released = released_] {
            {
                std::lock_guard guard(lock_);
                started_.push_back(name);
            }
            startedChanged_.notify_all();
            released.wait();
        };
    }
    // A job that only says that it ran.
    std::function<void()> quick(const std::string& name) {
        return [this, name] {
            {
                std::lock_guard guard(lock_);
                started_.push_back(name);
            }
            startedChanged_.notify_all();
        };
    }
    bool waitForStarts(std::size_t count) {
        std::unique_lock guard(lock_);
        return startedChanged_.wait_for(guard, kHung, [&] { return started_.size() >= count; });
    }
    bool waitForStart(const std::string& name) {
        std::unique_lock guard(lock_);
        return startedChanged_.wait_for(guard, kHung, [&] {
            return std::find(started_.begin(), started_.end(), name) != started_.end();
        });
    }
    std::vector<std::string> started() {
        std::lock_guard guard(lock_);
        return started_;
    }
    void release() { release_.set_value(); }

private:
    std::mutex lock_;
    std::condition_variable startedChanged_;
    std::vector<std::string> started_;
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
};

TEST(FairWorkerPoolTests, OnePartysHeldJobsLeaveAWorkerForAnother) {
    HeldJobs jobs;
    {
        FairWorkerPool pool(4);
        ASSERT_EQ(pool.perPartyLimit(), 3u);
        for (int n = 0; n < 8; ++n) pool.submit("member", jobs.job("member " + std::to_string(n)));
        ASSERT_TRUE(jobs.waitForStarts(3));
        // Queued after all eight of the member's: it still runs while the
        // member's first three hold their workers.
        pool.submit("owner", jobs.quick("owner"));
        ASSERT_TRUE(jobs.waitForStarts(4));
        const auto started = jobs.started();
        EXPECT_EQ(started.back(), "owner");
        EXPECT_EQ(std::count_if(started.begin(), started.end(), [](const auto& n) { return n.starts_with("member"); }),
                  3);
        // Let go, the member's other five take the workers in turn.
        jobs.release();
        EXPECT_TRUE(jobs.waitForStarts(9));
    }
}

// One worker, held by a third party while both parties queue: once it is
// free, it takes their jobs in turn, not in the order they were queued.
TEST(FairWorkerPoolTests, WaitingPartiesAreServedInTurn) {
    HeldJobs holder;
    HeldJobs jobs;
    jobs.release();
    {
        FairWorkerPool pool(1);
        pool.submit("host", holder.job("hold"));
        ASSERT_TRUE(holder.waitForStarts(1));
        for (int n = 0; n < 3; ++n) pool.submit("a", jobs.quick("a" + std::to_string(n)));
        for (int n = 0; n < 3; ++n) pool.submit("b", jobs.quick("b" + std::to_string(n)));
        holder.release();
        ASSERT_TRUE(jobs.waitForStarts(6));
    }
    EXPECT_EQ(jobs.started(), (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "b2"}));
}

// The lines a pool logs, as they are written.
class LoggedLines {
public:
    FairWorkerPool::Log log() {
        return [this](const std::string& line) {
            std::lock_guard guard(lock_);
            lines_.push_back(line);
        };
    }
    std::vector<std::string> lines() {
        std::lock_guard guard(lock_);
        return lines_;
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

std::size_t startedOf(const std::vector<std::string>& started, const std::string& party) {
    return static_cast<std::size_t>(
        std::count_if(started.begin(), started.end(), [&](const auto& name) { return name.starts_with(party + " "); }));
}

// Slow parties each queue three jobs that hold their thread (a listing on a
// stuck file system, a query of a wedged tool): however many there are, the
// owner's job, queued after all of theirs, runs while they all still hold.
TEST(FairWorkerPoolTests, APartyWithNothingRunningGetsAThreadHoweverManyOthersAreSlow) {
    for (const std::size_t slowParties : {1u, 2u, 3u, 6u}) {
        SCOPED_TRACE(std::to_string(slowParties) + " slow parties");
        HeldJobs jobs;
        LoggedLines logged;
        {
            FairWorkerPool pool(4, 4 + 8, logged.log());
            for (std::size_t party = 0; party < slowParties; ++party) {
                for (int n = 0; n < 3; ++n) {
                    const std::string name = "slow" + std::to_string(party);
                    pool.submit(name, jobs.job(name + " " + std::to_string(n)));
                }
            }
            // Every slow party holds a thread before the owner asks.
            for (std::size_t party = 0; party < slowParties; ++party) {
                const std::string name = "slow" + std::to_string(party);
                std::size_t seen = 0;
                for (std::size_t count = 1; seen == 0; ++count) {
                    ASSERT_TRUE(jobs.waitForStarts(count)) << name << " never got a thread";
                    seen = startedOf(jobs.started(), name);
                }
            }
            pool.submit("owner", jobs.quick("owner 0"));
            ASSERT_TRUE(jobs.waitForStart("owner 0")) << "the owner's job waited behind the slow parties";
            EXPECT_LE(pool.threadCount(), pool.threadBound());
            EXPECT_TRUE(logged.lines().empty());
            jobs.release();
            EXPECT_TRUE(jobs.waitForStarts(3 * slowParties + 1));
            // Once nobody waits, the threads beyond the base ones end.
            EXPECT_TRUE(pool.waitForThreadsAtMost(4, kHung));
            EXPECT_EQ(pool.threadCount(), 4u);
        }
    }
}

// A party that queues many jobs runs on the base workers in turn: the
// thread of its own that a party may get is for its first job only.
TEST(FairWorkerPoolTests, APartyQueueingManyJobsTakesNoMoreThreads) {
    HeldJobs jobs;
    {
        FairWorkerPool pool(4, 16);
        for (int n = 0; n < 12; ++n) pool.submit("member", jobs.job("member " + std::to_string(n)));
        ASSERT_TRUE(jobs.waitForStarts(3));
        EXPECT_EQ(pool.threadCount(), 4u);
        pool.submit("owner", jobs.quick("owner 0"));
        ASSERT_TRUE(jobs.waitForStart("owner 0"));
        EXPECT_EQ(startedOf(jobs.started(), "member"), 3u);
        EXPECT_EQ(pool.threadCount(), 4u);
        jobs.release();
        EXPECT_TRUE(jobs.waitForStarts(13));
    }
}

// With every thread up to the bound held, one more party waits for the next
// free one; the log says so once for that wait, with the party's name as a
// client may have chosen it kept to one line.
TEST(FairWorkerPoolTests, AtTheThreadBoundAPartyWaitsAndTheLogSaysSo) {
    HeldJobs jobs;
    LoggedLines logged;
    {
        FairWorkerPool pool(4, 6, logged.log());
        for (const std::string party : {"slow0", "slow1", "slow2", "slow3"}) {
            for (int n = 0; n < 3; ++n) pool.submit(party, jobs.job(party + " " + std::to_string(n)));
        }
        // Three base, one base, and one extra thread each for the last two.
        ASSERT_TRUE(jobs.waitForStarts(6));
        EXPECT_EQ(pool.threadCount(), 6u);
        const std::string waiting = "teammate a\n[auth] forged";
        pool.submit(waiting, jobs.quick(waiting + " 0"));
        pool.submit(waiting, jobs.quick(waiting + " 1"));
        const auto lines = logged.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("teammate a\\n[auth] forged"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("all 6 threads are busy"), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find('\n'), std::string::npos);
        EXPECT_EQ(startedOf(jobs.started(), waiting), 0u);
        jobs.release();
        EXPECT_TRUE(jobs.waitForStarts(14));
        EXPECT_EQ(startedOf(jobs.started(), waiting), 2u);
        EXPECT_TRUE(pool.waitForThreadsAtMost(4, kHung));
    }
}

}  // namespace
}  // namespace velto
