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

}  // namespace
}  // namespace velto
