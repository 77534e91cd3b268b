#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/cloud/MemoryCloudTokenStore.hpp"
#include "protocol/cloud/VeltoCloudClient.hpp"
#include "protocol/wire/JSONFields.hpp"
#include "protocol/cloud/CloudStandIn.hpp"

namespace velto::test {

// The account record the engine tests ask for; only what they compare.
struct MeReply {
    std::string email;
    static MeReply fromJSON(const Json& json) { return MeReply{JSONFieldReader(json, "MeReply").string("email")}; }
};

// An event loop on a thread of its own, standing in for the main actor; it
// records what the client posts to it, in order.
class TestMainActor {
public:
    TestMainActor() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~TestMainActor() {
        guard_.reset();
        thread_.join();
    }

    boost::asio::io_context& context() { return io_; }

    void record(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    // The events once there are `count` of them, or those there are after
    // a bound no loaded run reaches, so that a missing one fails the test
    // rather than hanging it.
    std::vector<std::string> events(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return events_.size() >= count; });
        return events_;
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    std::thread thread_;
};

class CloudEngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = standIn.url();
        client = VeltoCloudClient::make(options());
        client->setTokenStore(store);
        client->setOnAuthChange([this](bool signedIn) { mainActor.record(signedIn ? "signed in" : "signed out"); });
        client->setOnSessionExpired([this] { mainActor.record("expired"); });
    }

    VeltoCloudClient::Options options() {
        VeltoCloudClient::Options out;
        out.readBaseURL = [this]() -> std::optional<std::string> {
            std::lock_guard lock(baseMutex_);
            return base_;
        };
        out.postToMainActor = [this](std::function<void()> work) {
            boost::asio::post(mainActor.context(), std::move(work));
        };
        out.now = [] { return fixedNow(); };
        out.platformUUID = "4C4C4544-0042-3510-8052-B4C04F4E3732\n";
        out.caFile = standIn.caFile();
        return out;
    }

    static Date fixedNow() { return Date() + std::chrono::seconds(1'900'000'000); }

    void setBase(std::string base) {
        std::lock_guard lock(baseMutex_);
        base_ = std::move(base);
    }

    // A session the stand-in issued, saved as a sign-in would.
    Json signIn(long expiresIn = 3600) {
        Json tokens = standIn.session(expiresIn);
        client->saveSession(CloudTokens::fromJSON(tokens), "owner@example.org");
        return tokens;
    }

    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(caller_.context(), std::move(work), boost::asio::use_future).get();
    }

    MeReply me() { return run(client->send<MeReply>({.path = "/v1/me", .authorized = true, .retryOnUnauthorized = true})); }

    // The error a call ends with; fails the test when it succeeds.
    template <class T>
    CloudAPIError failure(boost::asio::awaitable<T> work) {
        try {
            run(std::move(work));
        } catch (const CloudAPIError& error) {
            return error;
        }
        ADD_FAILURE() << "the call succeeded";
        return CloudAPIError::decoding();
    }

    CloudStandIn standIn;
    TestMainActor mainActor;
    std::shared_ptr<MemoryCloudTokenStore> store = std::make_shared<MemoryCloudTokenStore>();
    std::shared_ptr<VeltoCloudClient> client;

private:
    TestMainActor caller_;  // where the test's own coroutines run
    std::mutex baseMutex_;
    std::string base_;
};

}  // namespace velto::test
