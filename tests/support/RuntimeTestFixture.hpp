#pragma once

// A runtime on a main actor of its own, with a manual clock and fakes for
// everything outside it, so that tests drive starts, failures, pauses and
// prompts step by step.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/cloud/MemoryCloudTokenStore.hpp"
#include "MacAmbervaleKit/isolation/TeamIsolationController.hpp"
#include "MacAmbervaleKit/proxy/AbsentProxyHelper.hpp"
#include "support/FakeUPnPPortMapper.hpp"
#include "MacAmbervaleKit/core/AmbervaleCrashGuard.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/ssh/auth/PairingPIN.hpp"
#include "support/FakeDesktopPermissions.hpp"
#include "support/FakeLoginItem.hpp"
#include "support/FakeProcessRunner.hpp"
#include "support/FakeServicePublisher.hpp"
#include "support/FakeUserDefaults.hpp"
#include "support/FakeUserNotifications.hpp"
#include "protocol/cloud/CloudAPIError.hpp"
#include "protocol/wire/Error.hpp"
#include "support/TestSupport.hpp"

extern char** environ;

namespace velto::test {

// Records what the runtime asks of its SSH server; starts fail as scripted.
class FakeSSHServer final : public IRuntimeSSHServer {
public:
    struct Shared {
        std::mutex mutex;
        std::deque<std::string> startFailures;  // consumed one per start
        std::vector<Clock::TimePoint> startTimes;
        int stops = 0;
        bool running = false;
        std::filesystem::path root;
        int port = 0;
        std::string password;
        std::function<void(std::uint64_t)> onAuthSuccess;
        std::function<void(std::uint64_t)> onLoginEnded;
        std::function<void()> onUnexpectedClose;
    };

    FakeSSHServer(std::shared_ptr<Shared> shared, Clock& clock) : shared_(std::move(shared)), clock_(clock) {}

    void setProjectsRoot(const std::filesystem::path& root) override { with([&] { shared_->root = root; }); }
    void setListenPort(int port) override { with([&] { shared_->port = port; }); }
    std::string password() const override {
        std::lock_guard guard(shared_->mutex);
        return shared_->password;
    }
    void setPassword(const std::string& pin) override { with([&] { shared_->password = pin; }); }
    void rotatePIN() override { setPassword(PairingPIN::randomPIN()); }
    bool verifyPIN(const std::string& candidate) const override { return PairingPIN::matches(password(), candidate); }
    void setOnAuthSuccess(std::function<void(std::uint64_t)> callback) override {
        with([&] { shared_->onAuthSuccess = callback; });
    }
    void setOnLoginEnded(std::function<void(std::uint64_t)> callback) override {
        with([&] { shared_->onLoginEnded = callback; });
    }
    void setOnUnexpectedClose(std::function<void()> callback) override {
        with([&] { shared_->onUnexpectedClose = callback; });
    }
    void start() override {
        std::lock_guard guard(shared_->mutex);
        shared_->startTimes.push_back(clock_.now());
        if (!shared_->startFailures.empty()) {
            std::string failure = shared_->startFailures.front();
            shared_->startFailures.pop_front();
            throw Error("AmbervaleSSH", 98, failure);
        }
        shared_->running = true;
    }
    void stop() override {
        std::lock_guard guard(shared_->mutex);
        ++shared_->stops;
        shared_->running = false;
    }

private:
    template <class F>
    void with(F f) {
        std::lock_guard guard(shared_->mutex);
        f();
    }

    std::shared_ptr<Shared> shared_;
    Clock& clock_;
};

class FakeAgentServer final : public IRuntimeAgentServer {
public:
    struct Shared {
        std::mutex mutex;
        std::deque<std::string> startFailures;
        int starts = 0;
        int stops = 0;
        bool running = false;
        std::filesystem::path root;
        std::vector<int> ports;  // agent, media, mediaHTTP, input
        int sshPort = 0;
        AmbervaleClientPresenceStore* presence = nullptr;
        VerifyPIN verify;
        CapturePermissionChange onCapture;
        std::function<void()> onUnexpectedStop;
    };

    explicit FakeAgentServer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
        shared_->ports = {0, 0, 0, 0};
    }

    void setProjectsRoot(const std::filesystem::path& root) override { with([&] { shared_->root = root; }); }
    void setPort(std::uint16_t port) override { with([&] { shared_->ports[0] = port; }); }
    void setMediaPort(std::uint16_t port) override { with([&] { shared_->ports[1] = port; }); }
    void setMediaHTTPPort(std::uint16_t port) override { with([&] { shared_->ports[2] = port; }); }
    void setInputPort(std::uint16_t port) override { with([&] { shared_->ports[3] = port; }); }
    void setSSHPort(std::uint16_t port) override { with([&] { shared_->sshPort = port; }); }
    void setPresenceStore(AmbervaleClientPresenceStore* store) override { with([&] { shared_->presence = store; }); }
    void setVerifyPairingPIN(VerifyPIN verify) override { with([&] { shared_->verify = verify; }); }
    void setOnCapturePermissionChange(CapturePermissionChange callback) override {
        with([&] { shared_->onCapture = callback; });
    }
    void setOnUnexpectedStop(std::function<void()> callback) override {
        with([&] { shared_->onUnexpectedStop = callback; });
    }
    void start() override {
        std::lock_guard guard(shared_->mutex);
        ++shared_->starts;
        if (!shared_->startFailures.empty()) {
            std::string failure = shared_->startFailures.front();
            shared_->startFailures.pop_front();
            throw Error("AmbervaleAgent", 98, failure);
        }
        shared_->running = true;
    }
    void stop() override {
        std::lock_guard guard(shared_->mutex);
        ++shared_->stops;
        shared_->running = false;
    }

private:
    template <class F>
    void with(F f) {
        std::lock_guard guard(shared_->mutex);
        f();
    }
    std::shared_ptr<Shared> shared_;
};

// A cloud client whose session and answers the test sets.
class FakeCloudClient final : public IVeltoCloudClient {
public:
    void setTokenStore(std::shared_ptr<ICloudTokenStore> store) override { store_ = std::move(store); }
    std::shared_ptr<ICloudTokenStore> tokenStore() const override { return store_; }
    void setOnAuthChange(std::function<void(bool)> callback) override { onAuthChange = std::move(callback); }
    void setOnSessionExpired(std::function<void()> callback) override { onSessionExpired = std::move(callback); }
    std::string baseURL() const override { return base; }
    void setBaseURL(const std::string& text) override { base = text; }
    bool isSignedIn() const override { return signedIn; }
    std::optional<std::string> email() const override { return accountEmail; }
    std::optional<std::string> lastEmail() const override { return lastUsedEmail ? lastUsedEmail : accountEmail; }
    boost::asio::awaitable<CloudUser> fetchMe() override {
        ++meRequests;
        if (meFailure) {
            if (signOutOnFailure) signedIn = false;
            throw CloudAPIError::network(*meFailure);
        }
        CloudUser user;
        user.email = accountEmail.value_or("");
        co_return user;
    }
    boost::asio::awaitable<CloudTeamSnapshot> fetchTeam() override {
        ++teamRequests;
        if (teamFailure) throw CloudAPIError::network(*teamFailure);
        co_return team;
    }

    std::shared_ptr<ICloudTokenStore> store_;
    std::function<void(bool)> onAuthChange;
    std::function<void()> onSessionExpired;
    std::string base = "https://api.velto.dev";
    bool signedIn = false;
    std::optional<std::string> accountEmail;
    std::optional<std::string> lastUsedEmail;
    std::optional<std::string> meFailure;
    bool signOutOnFailure = false;
    std::optional<std::string> teamFailure;
    CloudTeamSnapshot team;
    int meRequests = 0;
    int teamRequests = 0;
};

// A process of the test's own that the fake lsof can report as a listener;
// killed and reaped at the end if it is still there.
class ChildProcess {
public:
    ChildProcess() {
        const char* argv[] = {"sleep", "600", nullptr};
        if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    }
    ~ChildProcess() {
        if (pid_ > 0 && alive()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Reaps the child once it has ended.
    bool alive() {
        if (reaped_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
        return !reaped_;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

class RuntimeTest : public ::testing::Test {
protected:
    RuntimeTest() {
        AmbervaleFileLogger::setLogsFolderForTesting(logs);
        std::filesystem::create_directories(home);
        // No port is held by anyone unless a test says so.
        runner.setFallback([](const ProcessRequest&) { return ProcessResult{.exitCode = 1}; });
        actor.start();
    }

    ~RuntimeTest() override {
        if (runtime) {
            actor.call([&] {
                runtime->prepareForExit();
                runtime.reset();
            });
        }
        actor.stop();
    }

    AmbervaleRuntimeEnvironment environment() {
        AmbervaleRuntimeEnvironment env;
        env.mainActor = &actor;
        env.clock = &clock;
        env.defaults = defaults;
        env.notifications = notifications;
        env.desktop = desktop;
        env.loginItem = loginItem;
        env.processRunner = &runner;
        env.servicePublisher = publisher;
        env.cloud = cloud;
        env.tokenStore = tokens;
        env.upnp = std::make_shared<test::FakeUPnPPortMapper>();
        env.isolation = &TeamIsolationController::shared();
        env.proxyHelper = std::make_shared<AbsentProxyHelper>();
        env.makeSSHServer = [this](const std::filesystem::path& root, int port, const std::string& pin) {
            ssh->root = root;
            ssh->port = port;
            ssh->password = pin;
            return std::make_unique<FakeSSHServer>(ssh, clock);
        };
        env.makeAgentServer = [this](const std::filesystem::path& root, int) {
            agent->root = root;
            return std::make_unique<FakeAgentServer>(agent);
        };
        env.interfaceAddresses = [this] { return interfaces; };
        env.computerName = [this] { return computerName; };
        env.homeFolder = home;
        env.runLaunchTask = false;
        return env;
    }

    AmbervaleRuntime& make() {
        runtime = actor.call([&] { return AmbervaleRuntime::make(environment()); });
        return *runtime;
    }

    // Runs a runtime operation on the actor and waits for its end.
    void run(std::function<boost::asio::awaitable<void>(AmbervaleRuntime&)> operation) {
        actor.run([&]() -> boost::asio::awaitable<void> { co_await operation(*runtime); });
    }
    // Starts one without waiting (it may pause on the clock or a prompt).
    void spawn(std::function<boost::asio::awaitable<void>(AmbervaleRuntime&)> operation) {
        actor.spawn([this, operation]() -> boost::asio::awaitable<void> { co_await operation(*runtime); });
    }
    // Reads runtime state on the actor.
    template <class F>
    auto onActor(F f) {
        return actor.call([&] { return f(*runtime); });
    }

    // Waits until a published value satisfies `matches`, as the runtime
    // publishes it; false when that does not happen within a generous limit.
    template <class T, class Matches>
    bool awaitValue(Published<T>& value, Matches matches) {
        auto reached = std::make_shared<std::promise<void>>();
        auto done = std::make_shared<bool>(false);
        Subscription watch = actor.call([&] {
            auto check = [reached, done, matches](const T& current) {
                if (*done || !matches(current)) return;
                *done = true;
                reached->set_value();
            };
            check(value.value());
            return value.subscribe(check);
        });
        const bool ok = reached->get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        actor.call([&] { watch.cancel(); });
        return ok;
    }

    // Lets the actor run queued work, one turn of its loop at a time, until
    // `condition` holds there (a woken coroutine finishing its step).
    bool settle(std::function<bool(AmbervaleRuntime&)> condition) {
        for (int turn = 0; turn < 1000; ++turn) {
            if (actor.call([&] { return condition(*runtime); })) return true;
            actor.run([]() -> boost::asio::awaitable<void> { co_return; });
        }
        return false;
    }

    std::string log() {
        AmbervaleFileLogger::logLineSync("flush", "test");
        return readFile(AmbervaleFileLogger::logFileURL());
    }
    int count(const std::string& text) {
        const std::string all = log();
        int n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

    // Stamps a crash `secondsAgo` before the clock's date.
    void stampCrash(int secondsAgo) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.date().time_since_epoch()).count();
        writeFile(AmbervaleCrashGuard::crashStampURL(), std::to_string(now - secondsAgo) + "\n");
    }
    bool flagPresent() { return std::filesystem::exists(AmbervaleCrashGuard::acceptingFlagURL()); }

    // Scripts lsof and ps so that `pid` listens on `port` as `command` with
    // the given parent; `listening` decides, at each question, whether it still does.
    void holdPort(int port, pid_t pid, const std::string& command, pid_t parent,
                  std::function<bool()> listening = [] { return true; }) {
        auto answer = [pid, listening](const ProcessRequest&) {
            return listening() ? ProcessResult{.exitCode = 0, .standardOutput = std::to_string(pid) + "\n"}
                               : ProcessResult{.exitCode = 1};
        };
        runner.respond({"lsof", "-t", "-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN"}, answer);
        runner.respond({"lsof", "-t", "-nP", "-a", "-p", std::to_string(pid), "-iTCP", "-sTCP:LISTEN"}, answer);
        runner.respond({"ps", "-p", std::to_string(pid), "-o", "comm="},
                       ProcessResult{.exitCode = 0, .standardOutput = command + "\n"});
        runner.respond({"ps", "-p", std::to_string(pid), "-o", "ppid="},
                       ProcessResult{.exitCode = 0, .standardOutput = std::to_string(parent) + "\n"});
    }
    void releasePorts() {
        runner.setFallback([](const ProcessRequest&) { return ProcessResult{.exitCode = 1}; });
    }

    TempDir dir;
    std::filesystem::path logs = dir / "Logs";
    std::filesystem::path home = dir / "home";
    MainActor actor;
    ManualClock clock;
    std::shared_ptr<FakeUserDefaults> defaults = std::make_shared<FakeUserDefaults>();
    std::shared_ptr<FakeUserNotifications> notifications = std::make_shared<FakeUserNotifications>();
    std::shared_ptr<FakeDesktopPermissions> desktop = std::make_shared<FakeDesktopPermissions>();
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    FakeProcessRunner runner;
    std::shared_ptr<FakeServicePublisher> publisher = std::make_shared<FakeServicePublisher>();
    std::shared_ptr<FakeCloudClient> cloud = std::make_shared<FakeCloudClient>();
    std::shared_ptr<MemoryCloudTokenStore> tokens = std::make_shared<MemoryCloudTokenStore>();
    std::shared_ptr<FakeSSHServer::Shared> ssh = std::make_shared<FakeSSHServer::Shared>();
    std::shared_ptr<FakeAgentServer::Shared> agent = std::make_shared<FakeAgentServer::Shared>();
    std::vector<AmbervaleInterfaceAddress> interfaces{
        {"eth0", "192.168.1.20", AmbervaleInterfaceAddress::Family::ipv4, true, false}};
    std::string computerName = "Test Box";
    std::shared_ptr<AmbervaleRuntime> runtime;
};

}  // namespace velto::test
