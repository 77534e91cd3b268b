#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "protocol/http/HTTPTransferDeadlines.hpp"

namespace velto {
namespace {

using Clock = HTTPTransferDeadlines::Clock;
using namespace std::chrono_literals;

// Records when it was called, and may set itself a new time-out from there
// as a transfer that is not done yet does.
class RecordingClient : public HTTPTransferDeadlines::Client {
public:
    RecordingClient(std::string name, std::vector<std::string>& calls) : name_(std::move(name)), calls_(calls) {}

    void deadlineReached() override {
        calledAt.push_back(Clock::now());
        calls_.push_back(name_);
        if (onCall) onCall();
    }

    std::vector<Clock::time_point> calledAt;
    std::function<void()> onCall;

private:
    std::string name_;
    std::vector<std::string>& calls_;
};

struct Loop {
    boost::asio::io_context io;
    boost::asio::any_io_executor executor = io.get_executor();
    HTTPTransferDeadlines& deadlines = HTTPTransferDeadlines::of(executor);
    std::vector<std::string> calls;

    std::shared_ptr<RecordingClient> client(const std::string& name) {
        return std::make_shared<RecordingClient>(name, calls);
    }
    void set(const std::shared_ptr<RecordingClient>& client, Clock::time_point when) {
        deadlines.set(client, when, executor);
    }
    // Runs until nothing is left to wait for; a wait left behind fails the
    // test instead of hanging it.
    void runDry() {
        io.run_for(30s);
        ASSERT_TRUE(io.stopped()) << "the loop still waits for something";
    }
};

TEST(HTTPTransferDeadlines, CallsEachClientOnceItsTimeHasComeEarliestFirst) {
    Loop loop;
    const auto start = Clock::now();
    auto late = loop.client("late");
    auto early = loop.client("early");
    auto middle = loop.client("middle");
    loop.set(late, start + 60ms);
    loop.set(early, start + 20ms);
    loop.set(middle, start + 40ms);
    loop.runDry();
    EXPECT_EQ(loop.calls, (std::vector<std::string>{"early", "middle", "late"}));
    ASSERT_EQ(late->calledAt.size(), 1u);
    EXPECT_GE(early->calledAt.at(0), start + 20ms);
    EXPECT_GE(middle->calledAt.at(0), start + 40ms);
    EXPECT_GE(late->calledAt.at(0), start + 60ms);
}

// Moves both ways: earlier than the timer waits for, and later than it.
TEST(HTTPTransferDeadlines, AMovedTimeOutComesAtItsNewTimeOnly) {
    Loop loop;
    const auto start = Clock::now();
    auto sooner = loop.client("sooner");
    auto later = loop.client("later");
    loop.set(sooner, start + 1h);
    loop.set(later, start + 10ms);
    loop.set(sooner, start + 20ms);
    loop.set(later, start + 50ms);
    loop.runDry();
    EXPECT_EQ(loop.calls, (std::vector<std::string>{"sooner", "later"}));
    EXPECT_GE(later->calledAt.at(0), start + 50ms);
}

TEST(HTTPTransferDeadlines, AClientCalledMaySetItselfAnotherTimeOut) {
    Loop loop;
    auto client = loop.client("again");
    client->onCall = [&] {
        if (client->calledAt.size() == 1) loop.set(client, Clock::now() + 10ms);
    };
    loop.set(client, Clock::now() + 10ms);
    loop.runDry();
    EXPECT_EQ(client->calledAt.size(), 2u);
    client->onCall = nullptr;
}

TEST(HTTPTransferDeadlines, RemovingTheLastTimeOutLetsTheLoopRunDry) {
    Loop loop;
    auto kept = loop.client("kept");
    auto removed = loop.client("removed");
    loop.set(kept, Clock::now() + 1h);
    loop.set(removed, Clock::now() + 1h);
    loop.deadlines.remove(*kept);
    loop.deadlines.remove(*removed);
    // Twice is harmless.
    loop.deadlines.remove(*removed);
    loop.runDry();
    EXPECT_TRUE(loop.calls.empty());
}

TEST(HTTPTransferDeadlines, ALoopDestroyedWithTimeOutsLetsGoOfItsClients) {
    std::weak_ptr<RecordingClient> watched;
    std::vector<std::string> calls;
    {
        boost::asio::io_context io;
        const boost::asio::any_io_executor executor = io.get_executor();
        auto client = std::make_shared<RecordingClient>("held", calls);
        watched = client;
        HTTPTransferDeadlines::of(executor).set(client, Clock::now() + 1h, executor);
        client.reset();
        // Only its entry holds the client now.
        ASSERT_FALSE(watched.expired());
    }
    EXPECT_TRUE(watched.expired());
    EXPECT_TRUE(calls.empty());
}

// Set from several threads at once, through strands as the transfers on a
// pool are, each called on whatever thread the timer completes on.
TEST(HTTPTransferDeadlines, ClientsOnAThreadPoolAreEachCalledOnce) {
    constexpr int kClients = 200;
    class CountingClient : public HTTPTransferDeadlines::Client {
    public:
        CountingClient(std::atomic<int>& total, std::promise<void>& all) : total_(total), all_(all) {}
        void deadlineReached() override {
            ++calls;
            if (++total_ == kClients) all_.set_value();
        }
        std::atomic<int> calls{0};

    private:
        std::atomic<int>& total_;
        std::promise<void>& all_;
    };
    std::atomic<int> total{0};
    std::promise<void> all;
    boost::asio::thread_pool pool(4);
    std::vector<std::shared_ptr<CountingClient>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_shared<CountingClient>(total, all));
    for (int i = 0; i < kClients; ++i) {
        // A strand over a type-erased executor, as a transfer on a pool makes.
        const boost::asio::any_io_executor strand =
            boost::asio::make_strand(boost::asio::any_io_executor(pool.get_executor()));
        boost::asio::post(strand, [client = clients[i], strand, i] {
            HTTPTransferDeadlines::of(strand).set(client, Clock::now() + std::chrono::milliseconds(i % 7), strand);
        });
    }
    ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
    // Nothing is left waiting: the pool's threads end.
    pool.join();
    for (const auto& client : clients) EXPECT_EQ(client->calls.load(), 1);
}

}  // namespace
}  // namespace velto
