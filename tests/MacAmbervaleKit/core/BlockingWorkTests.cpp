#include "MacAmbervaleKit/core/BlockingWork.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "MacAmbervaleKit/core/FairWorkerPool.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"

namespace velto {
namespace {

TEST(BlockingWorkTests, WorkRunsOffTheActorAndTheCoroutineResumesOnIt) {
    MainActor actor;
    actor.start();
    struct Seen {
        bool workOnActor = true;
        bool resumedOnActor = false;
        std::string result;
    };
    Seen seen = actor.run([&]() -> boost::asio::awaitable<Seen> {
        Seen inside;
        auto work = [&] {
            inside.workOnActor = actor.isCurrent();
            return std::string("done");
        };
        inside.result = co_await BlockingWork::run(std::move(work));
        inside.resumedOnActor = actor.isCurrent();
        co_return inside;
    });
    EXPECT_FALSE(seen.workOnActor);
    EXPECT_TRUE(seen.resumedOnActor);
    EXPECT_EQ(seen.result, "done");
}

TEST(BlockingWorkTests, TheActorServesOtherWorkWhileTheFunctionBlocks) {
    MainActor actor;
    actor.start();
    std::promise<void> release;
    auto released = release.get_future().share();
    auto blocked = actor.submit([released]() -> boost::asio::awaitable<int> {
        auto work = [released] {
            released.wait();
            return 7;
        };
        co_return co_await BlockingWork::run(std::move(work));
    });
    // The actor answers while the worker still waits.
    EXPECT_EQ(actor.call([] { return 1; }), 1);
    release.set_value();
    EXPECT_EQ(blocked.get(), 7);
}

// Waits of one party on programs (more of them than there are shared
// workers) and as many of its short jobs, all held: another party's short
// work is still done, and the held ones end once let go.
TEST(BlockingWorkTests, OnePartysHeldWorkLeavesAnotherPartysWorkServed) {
    MainActor actor;
    actor.start();
    std::promise<void> release;
    auto released = release.get_future().share();
    std::vector<std::future<int>> held;
    for (int n = 0; n < 8; ++n) {
        held.push_back(actor.submit([released]() -> boost::asio::awaitable<int> {
            auto wait = [released] {
                released.wait();
                return 1;
            };
            co_return co_await BlockingWork::runAlone(std::move(wait));
        }));
        held.push_back(actor.submit([released]() -> boost::asio::awaitable<int> {
            auto work = [released] {
                released.wait();
                return 1;
            };
            co_return co_await BlockingWork::run("member", std::move(work));
        }));
    }
    const int other = actor.run([]() -> boost::asio::awaitable<int> {
        auto work = [] { return 2; };
        co_return co_await BlockingWork::run("owner", std::move(work));
    });
    EXPECT_EQ(other, 2);
    release.set_value();
    int ended = 0;
    for (auto& wait : held) ended += wait.get();
    EXPECT_EQ(ended, 16);
}

TEST(BlockingWorkTests, TheFunctionsExceptionIsRethrownInTheCoroutine) {
    MainActor actor;
    actor.start();
    auto failing = [] { throw std::runtime_error("tool failed"); };
    EXPECT_THROW(
        {
            try {
                actor.run([&]() -> boost::asio::awaitable<void> { co_await BlockingWork::run(failing); });
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "tool failed");
                throw;
            }
        },
        std::runtime_error);
    auto failingValue = []() -> int { throw std::runtime_error("no value"); };
    EXPECT_THROW(actor.run([&]() -> boost::asio::awaitable<int> { co_return co_await BlockingWork::run(failingValue); }),
                 std::runtime_error);
}

// An actor ended while a worker still holds its coroutine's result must not
// be freed before the worker has posted it. The worker waits for the actor
// to be gone; it never is while the worker runs, so the wait ends by its
// bound and the result goes to a live context.
TEST(BlockingWorkTests, AnActorOutlivesTheResultItsWorkerStillHolds) {
    auto actor = std::make_unique<MainActor>();
    actor->start();
    std::promise<void> picked;
    std::promise<void> gone;
    auto goneSeen = gone.get_future().share();
    std::atomic<bool> sawActorGone{false};
    actor->spawn([&picked, goneSeen, &sawActorGone]() -> boost::asio::awaitable<void> {
        auto work = [&picked, goneSeen, &sawActorGone] {
            picked.set_value();
            sawActorGone = goneSeen.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready;
        };
        co_await BlockingWork::run(std::move(work));
    });
    picked.get_future().wait();
    std::thread ending([&] {
        actor.reset();
        gone.set_value();
    });
    ending.join();
    EXPECT_FALSE(sawActorGone.load()) << "the actor was freed while its worker still held a result";
}

// A stop asks what is still under way within a bound: a job blocked for
// good does not hold it past the bound, and it is named by what it was done
// for; once the jobs end, they are no longer counted.
TEST(BlockingWorkTests, AStopWaitsForBlockedWorkOnlyWithinItsBoundAndNamesWhatIsLeft) {
    MainActor actor;
    actor.start();
    std::promise<void> release;
    auto released = release.get_future().share();
    auto sharedStarted = std::make_shared<std::promise<void>>();
    auto aloneStarted = std::make_shared<std::promise<void>>();
    auto blockedShared = actor.submit([released, sharedStarted]() -> boost::asio::awaitable<int> {
        // Named: g++ 12 may destroy a temporary of a co_await expression twice.
        auto work = [released, sharedStarted] {
            sharedStarted->set_value();
            released.wait();
            return 1;
        };
        auto awaited = BlockingWork::run(std::string("stuck-teammate"), std::move(work));
        co_return co_await std::move(awaited);
    });
    auto blockedAlone = actor.submit([released, aloneStarted]() -> boost::asio::awaitable<int> {
        auto work = [released, aloneStarted] {
            aloneStarted->set_value();
            released.wait();
            return 2;
        };
        auto awaited = BlockingWork::runAlone(std::move(work));
        co_return co_await std::move(awaited);
    });
    sharedStarted->get_future().wait();
    aloneStarted->get_future().wait();
    const auto left = BlockingWork::jobsLeftAfter(std::chrono::milliseconds(100));
    release.set_value();
    EXPECT_EQ(blockedShared.get(), 1);
    EXPECT_EQ(blockedAlone.get(), 2);
    ASSERT_TRUE(left.contains("party stuck-teammate"));
    EXPECT_EQ(left.at("party stuck-teammate"), 1u);
    ASSERT_TRUE(left.contains(std::string(BlockingWork::ownThreadJob)));
    EXPECT_GE(left.at(std::string(BlockingWork::ownThreadJob)), 1u);

    const auto after = BlockingWork::jobsLeftAfter(std::chrono::seconds(60));
    EXPECT_FALSE(after.contains("party stuck-teammate"));
}

// A job queued behind a party's blocked ones is under way too: it holds a
// resume as much as the running one does.
TEST(BlockingWorkTests, AQueuedJobCountsUntilItHasRun) {
    std::promise<void> release;
    auto released = release.get_future().share();
    auto ran = std::make_shared<std::atomic<int>>(0);
    const std::size_t held = BlockingWork::pool().perPartyLimit();
    for (std::size_t i = 0; i < held + 1; ++i) {
        BlockingWork::post(
            [released, ran] {
                released.wait();
                ++*ran;
            },
            "queued-party");
    }
    const auto left = BlockingWork::jobsLeftAfter(std::chrono::milliseconds(50));
    release.set_value();
    ASSERT_TRUE(left.contains("party queued-party"));
    EXPECT_EQ(left.at("party queued-party"), held + 1);
    EXPECT_FALSE(BlockingWork::jobsLeftAfter(std::chrono::seconds(60)).contains("party queued-party"));
    EXPECT_EQ(ran->load(), static_cast<int>(held + 1));
}

}  // namespace
}  // namespace velto
