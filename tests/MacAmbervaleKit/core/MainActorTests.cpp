#include "MacAmbervaleKit/core/MainActor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"

namespace velto {
namespace {

TEST(MainActorTests, PostedWorkRunsOnTheActorThreadInOrder) {
    MainActor actor;
    actor.start();
    EXPECT_FALSE(actor.isCurrent());

    std::vector<int> order;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 50; ++i) {
        actor.post([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            EXPECT_TRUE(actor.isCurrent());
        });
    }
    std::thread::id actorThread = actor.call([] { return std::this_thread::get_id(); });

    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    for (const auto& id : threads) EXPECT_EQ(id, actorThread);
    EXPECT_NE(actorThread, std::this_thread::get_id());
}

TEST(MainActorTests, DispatchOnTheActorRunsInlineWhilePostWaitsItsTurn) {
    MainActor actor;
    actor.start();
    // `seen` outlives the call's body, since the posted job runs after it;
    // only the actor writes to it.
    std::vector<std::string> seen;
    std::promise<void> postedRan;
    auto steps = actor.call([&] {
        actor.post([&] {
            seen.push_back("posted");
            postedRan.set_value();
        });
        actor.dispatch([&seen] { seen.push_back("dispatched"); });
        seen.push_back("after");
        return seen;
    });
    EXPECT_EQ(steps, (std::vector<std::string>{"dispatched", "after"}));
    postedRan.get_future().wait();
    EXPECT_EQ(actor.call([&] { return seen; }), (std::vector<std::string>{"dispatched", "after", "posted"}));
}

TEST(MainActorTests, RunReturnsTheCoroutineResultAndRethrowsItsError) {
    MainActor actor;
    actor.start();
    int value = actor.run([&]() -> boost::asio::awaitable<int> {
        EXPECT_TRUE(actor.isCurrent());
        co_return 42;
    });
    EXPECT_EQ(value, 42);

    auto failing = []() -> boost::asio::awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
    };
    EXPECT_THROW(actor.run(failing), std::runtime_error);

    EXPECT_THROW(actor.call([]() -> int { throw std::invalid_argument("bad"); }), std::invalid_argument);
}

TEST(MainActorTests, WaitingIsRefusedOnTheActorItselfAndWhileStopped) {
    MainActor actor;
    EXPECT_THROW(actor.call([] { return 1; }), std::logic_error);

    actor.start();
    bool refused = actor.call([&] {
        try {
            actor.call([] { return 0; });
        } catch (const std::logic_error&) {
            return true;
        }
        return false;
    });
    EXPECT_TRUE(refused);
}

TEST(MainActorTests, WorkQueuedWhileStoppedRunsAfterTheNextStart) {
    MainActor actor;
    actor.start();
    actor.stop();
    EXPECT_FALSE(actor.isRunning());

    std::promise<std::thread::id> ran;
    actor.post([&] { ran.set_value(std::this_thread::get_id()); });
    actor.start();
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST(MainActorTests, StopFromTheActorThreadEndsTheLoopWithoutDeadlock) {
    MainActor actor;
    actor.start();
    std::promise<void> stopped;
    actor.post([&] {
        actor.stop();
        stopped.set_value();
    });
    auto future = stopped.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(actor.isRunning());
    // A later start from another thread joins the ended thread and runs again.
    actor.start();
    EXPECT_EQ(actor.call([] { return 7; }), 7);
}

// A spawned lambda coroutine keeps its captures alive across suspensions; a
// dangling capture would show up here under AddressSanitizer.
TEST(MainActorTests, SpawnedLambdaKeepsItsCapturesAcrossSuspension) {
    MainActor actor;
    ManualClock clock;
    actor.start();
    std::promise<std::string> result;
    {
        std::string greeting = "hello from a long-lived capture";
        actor.spawn([greeting, &clock, &result]() -> boost::asio::awaitable<void> {
            co_await clock.sleep(std::chrono::seconds(5));
            result.set_value(greeting);
        });
    }
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(std::chrono::seconds(5));
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(future.get(), "hello from a long-lived capture");
}

// Open descriptors by number and what they refer to ("socket:[1234]"), so a
// number freed and taken again by another open counts as new.
std::set<std::pair<int, std::string>> openDescriptors() {
    std::set<std::pair<int, std::string>> fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        int own = ::dirfd(dir);
        while (dirent* entry = ::readdir(dir)) {
            int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] == '.' || fd == own) continue;
            char target[256] = {};
            ::readlink(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), target, sizeof target - 1);
            fds.insert({fd, target});
        }
        ::closedir(dir);
    }
    return fds;
}

// The actor's event loop descriptors must not leak into shells and tools.
TEST(MainActorTests, ItsDescriptorsAreCloseOnExec) {
    auto before = openDescriptors();
    MainActor actor;
    actor.start();
    SystemClock clock;
    EXPECT_TRUE(actor.run(clock.sleep(std::chrono::milliseconds(1))));
    int created = 0;
    for (const auto& [fd, target] : openDescriptors()) {
        if (before.count({fd, target})) continue;
        int flags = ::fcntl(fd, F_GETFD);
        if (flags == -1) continue;  // a short-lived descriptor of another thread, gone already
        ++created;
        EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " (" << target << ") would leak into children";
    }
    EXPECT_GT(created, 0);
}

TEST(MainActorTests, SubmitHandsBackAFutureFromAnyThread) {
    MainActor actor;
    actor.start();
    std::vector<std::future<int>> futures;
    std::vector<std::thread> threads;
    std::mutex mutex;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            auto f = actor.submit([t]() -> boost::asio::awaitable<int> { co_return t * 10; });
            std::lock_guard lock(mutex);
            futures.push_back(std::move(f));
        });
    }
    for (auto& thread : threads) thread.join();
    int sum = 0;
    for (auto& f : futures) sum += f.get();
    EXPECT_EQ(sum, 0 + 10 + 20 + 30);
}

}  // namespace
}  // namespace velto
