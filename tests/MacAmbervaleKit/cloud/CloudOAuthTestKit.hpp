#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/cloud/CloudMacBrowserOAuth.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "support/FakeProcessRunner.hpp"
#include "protocol/cloud/CloudAPIError.hpp"

namespace velto::test {

// What happened, in order, for tests to wait on instead of sleeping.
class EventLog {
public:
    void record(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    // Waits (at most 20 s) until the event has happened `times` times;
    // answers whether it did.
    bool waitFor(const std::string& event, std::size_t times = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return count(event) >= times; });
    }
    std::size_t countOf(const std::string& event) const {
        std::lock_guard lock(mutex_);
        return count(event);
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::size_t count(const std::string& event) const { return std::count(events_.begin(), events_.end(), event); }
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// A cloud client that serves the browser sign-in only: it remembers what the
// authorize page was asked for and what the exchange got, and can fail or
// hold the exchange.
class FakeOAuthCloud final : public IVeltoCloudClient {
public:
    struct Exchange {
        std::string clientID, code, redirectURI, verifier;
    };

    void setTokenStore(std::shared_ptr<ICloudTokenStore>) override {}
    std::shared_ptr<ICloudTokenStore> tokenStore() const override { return nullptr; }
    void setOnAuthChange(std::function<void(bool)>) override {}
    void setOnSessionExpired(std::function<void()>) override {}
    std::string baseURL() const override { return "https://cloud.test"; }
    void setBaseURL(const std::string&) override {}
    bool isSignedIn() const override { return false; }
    std::optional<std::string> email() const override { return std::nullopt; }
    std::optional<std::string> lastEmail() const override { return std::nullopt; }
    boost::asio::awaitable<CloudUser> fetchMe() override { throw CloudAPIError::notConfigured(); }
    boost::asio::awaitable<CloudTeamSnapshot> fetchTeam() override { throw CloudAPIError::notConfigured(); }

    std::string authorizeURL(const std::string& clientID, const std::string& redirectURI, const std::string& state,
                             const std::string& codeChallenge, const std::string& scope,
                             const std::optional<std::string>& identityProvider) const override {
        std::lock_guard lock(mutex_);
        authorizeArguments.push_back({clientID, redirectURI, state, codeChallenge, scope, identityProvider.value_or("")});
        return "https://cloud.test/v1/oauth/authorize?client_id=" + clientID;
    }

    boost::asio::awaitable<CloudTokens> exchangeAuthorizationCode(std::string clientID, std::string code,
                                                                  std::string redirectURI,
                                                                  std::string verifier) override {
        {
            std::lock_guard lock(mutex_);
            exchanges.push_back({clientID, code, redirectURI, verifier});
        }
        if (hold) {
            boost::system::error_code released;
            co_await hold->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, released));
        }
        if (failure) throw *failure;
        co_return CloudTokens{"at", "rt", 3600, "Bearer"};
    }

    // The n-th authorize call's arguments: client id, redirect, state, challenge, scope, idp.
    std::vector<std::string> authorizeCall(std::size_t n) const {
        std::lock_guard lock(mutex_);
        return authorizeArguments.at(n);
    }
    std::vector<Exchange> exchangesSoFar() const {
        std::lock_guard lock(mutex_);
        return exchanges;
    }

    std::optional<CloudAPIError> failure;
    // While set, an exchange waits until the timer is cancelled (on the actor).
    std::shared_ptr<boost::asio::steady_timer> hold;

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::vector<std::string>> authorizeArguments;
    std::vector<Exchange> exchanges;
};

// The sign-in on a real main actor with a fake cloud, a scripted xdg-open
// and a manual clock; every callback, line and milestone lands in `events`.
class OAuthHarness {
public:
    OAuthHarness() {
        actor.start();
        runner.setFallback([this](const ProcessRequest& request) {
            // Kept before the event: a test that saw "open n" reads it next.
            lastOpened_ = request.argv;
            events.record("open " + std::to_string(++opened_));
            return browserResult;
        });
        oauth = CloudMacBrowserOAuth::make({.mainActor = &actor,
                                            .client = cloud,
                                            .processRunner = &runner,
                                            .clock = &clock,
                                            .standardOutput = [this](const std::string& line) {
                                                events.record("out " + line);
                                            },
                                            .log = [this](std::string message, std::string) {
                                                events.record("log " + message);
                                            }});
        milestones = CloudMacBrowserOAuth::observeLog([this](const std::string& text) {
            events.record("milestone " + text);
        });
    }
    ~OAuthHarness() {
        actor.call([this] { oauth->cancel(); });
        actor.stop();
    }

    // Starts attempt n (1, 2, ...) and waits until its browser was opened.
    void start(int n) {
        const std::string name = "attempt " + std::to_string(n);
        actor.spawn([this, name]() -> boost::asio::awaitable<void> {
            auto signIn = oauth->start([this, name] { events.record(name + " done"); },
                                       [this, name](const std::string& message) {
                                           events.record(name + " error: " + message);
                                       });
            co_await std::move(signIn);
            events.record(name + " ended");
        });
    }
    bool open(const std::string& url) {
        return actor.call([&] { return oauth->handleOpenURL(url); });
    }
    std::string state(std::size_t attempt) const { return cloud->authorizeCall(attempt - 1).at(2); }

    MainActor actor;
    ManualClock clock;
    FakeProcessRunner runner;
    ProcessResult browserResult{};
    std::shared_ptr<FakeOAuthCloud> cloud = std::make_shared<FakeOAuthCloud>();
    std::shared_ptr<CloudMacBrowserOAuth> oauth;
    EventLog events;
    Subscription milestones;
    std::vector<std::string> lastOpened_;

private:
    int opened_ = 0;
};

}  // namespace velto::test
