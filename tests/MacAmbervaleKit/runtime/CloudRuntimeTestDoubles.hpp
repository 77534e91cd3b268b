#pragma once

// A scripted cloud, relay tunnel and isolation controller for the runtime's
// presence and account tests, and a fixture that puts them in place. Every
// call the runtime makes is written to `events` in order, so tests read the
// sequence as the cloud saw it.

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "support/RuntimeTestFixture.hpp"
#include "MacAmbervaleKit/isolation/ITeamIsolationPolicy.hpp"

namespace velto::test {

class ScriptedCloudClient final : public IVeltoCloudClient {
public:
    explicit ScriptedCloudClient(Clock& clock) : clock_(clock) {}

    void setTokenStore(std::shared_ptr<ICloudTokenStore> store) override { store_ = std::move(store); }
    std::shared_ptr<ICloudTokenStore> tokenStore() const override { return store_; }
    void setOnAuthChange(std::function<void(bool)>) override {}
    void setOnSessionExpired(std::function<void()>) override {}
    std::string baseURL() const override { return base; }
    void setBaseURL(const std::string& text) override { base = text; }
    bool isSignedIn() const override { return signedIn; }
    std::optional<std::string> email() const override { return accountEmail; }
    std::optional<std::string> lastEmail() const override { return accountEmail; }
    std::string machineID() const override { return "machine-1"; }
    void signOut(bool clearLastEmail) override {
        events.push_back(clearLastEmail ? "signOut(forget)" : "signOut");
        if (signOutLeaves && leftItemSignsIn) throw Error("CloudSession", EIO, *signOutLeaves);
        signedIn = false;
        accountEmail.reset();
        if (signOutLeaves) throw Error("CloudSession", EIO, *signOutLeaves);
    }

    boost::asio::awaitable<CloudTokens> login(std::string email, std::string password) override {
        events.push_back("login " + email + " " + password);
        co_return co_await answerAccount(email);
    }
    boost::asio::awaitable<CloudTokens> registerAccount(std::string email, std::string password) override {
        events.push_back("register " + email + " " + password);
        co_return co_await answerAccount(email);
    }
    boost::asio::awaitable<void> deleteAccount(std::string confirmEmail) override {
        events.push_back("delete " + confirmEmail);
        if (deleteFailure) throw CloudAPIError::network(*deleteFailure);
        signedIn = false;
        co_return;
    }
    boost::asio::awaitable<CloudUser> fetchMe() override {
        events.push_back("me");
        if (meFailure) {
            signedIn = signedIn && !dropSessionOnFailure;
            throw CloudAPIError::network(*meFailure);
        }
        co_return CloudUser{};
    }
    boost::asio::awaitable<CloudTeamSnapshot> fetchTeam() override {
        events.push_back("team");
        co_return CloudTeamSnapshot{};
    }
    boost::asio::awaitable<CloudTeamInvite> inviteMember(std::string email) override {
        events.push_back("invite " + email);
        if (inviteFailure) throw CloudAPIError::network(*inviteFailure);
        co_return CloudTeamInvite{};
    }
    boost::asio::awaitable<void> revokeInvite(std::string id) override {
        events.push_back("revoke " + id);
        if (inviteFailure) throw CloudAPIError::network(*inviteFailure);
        co_return;
    }
    boost::asio::awaitable<void> acceptInvite(std::string id) override {
        events.push_back("accept " + id);
        if (inviteFailure) throw CloudAPIError::network(*inviteFailure);
        co_return;
    }
    boost::asio::awaitable<CloudIsolationResponse> setIsolation(std::string deviceID, bool enabled) override {
        events.push_back("isolation " + deviceID + (enabled ? " on" : " off"));
        if (isolationFailure) throw CloudAPIError::network(*isolationFailure);
        co_return isolation;
    }
    boost::asio::awaitable<std::string> fetchPolicySigningKey() override {
        events.push_back("jwks");
        if (keyFailure) throw CloudAPIError::network(*keyFailure);
        co_return std::string("key-x");
    }
    boost::asio::awaitable<CloudDevice> registerDevice(std::string machineID, std::string displayName,
                                                       std::string hostname, std::string appVersion) override {
        events.push_back("register-device");
        registrations.push_back({machineID, displayName, hostname, appVersion});
        if (!registerFailures.empty()) {
            const std::string failure = registerFailures.front();
            registerFailures.pop_front();
            signedIn = signedIn && !dropSessionOnFailure;
            throw CloudAPIError::network(failure);
        }
        CloudDevice answer = device;
        answer.id = deviceIDs.empty() ? "device-1" : deviceIDs[std::min(registrations.size(), deviceIDs.size()) - 1];
        co_return answer;
    }
    boost::asio::awaitable<CloudDevice> sendHeartbeat(std::string deviceID, CloudHeartbeat heartbeat) override {
        events.push_back(heartbeat.hostname.empty() ? "heartbeat-final" : "heartbeat");
        heartbeats.push_back({deviceID, heartbeat});
        ++inFlight;
        maxInFlight = std::max(maxInFlight, inFlight);
        // A slow cloud: the answer takes this long on the test's clock.
        if (heartbeatDuration.count() > 0) co_await clock_.sleep(heartbeatDuration);
        --inFlight;
        if (heartbeatFailure) throw CloudAPIError::network(*heartbeatFailure);
        co_return device;
    }
    std::string relayTunnelURL(const std::string& deviceID, const std::string& machineID) const override {
        ++urlsBuilt;
        if (relayURLFailure) throw CloudAPIError::network(*relayURLFailure);
        return "wss://relay.test/v1/relay/ws?device_id=" + deviceID + "&machine_id=" + machineID;
    }

    struct Registration {
        std::string machineID, displayName, hostname, appVersion;
    };
    struct Beat {
        std::string deviceID;
        CloudHeartbeat heartbeat;
    };

    std::string base = "https://api.velto.dev";
    bool signedIn = true;
    std::optional<std::string> accountEmail = std::string("owner@example.com");
    std::vector<std::string> events;
    std::vector<Registration> registrations;
    std::vector<Beat> heartbeats;
    std::vector<std::string> deviceIDs;  // the id of the n-th registration; "device-1" when empty
    CloudDevice device;                  // the rest of every registration's and heartbeat's answer
    CloudIsolationResponse isolation;
    std::deque<std::string> registerFailures;
    std::optional<std::string> loginFailure, deleteFailure, meFailure, inviteFailure, isolationFailure, keyFailure,
        heartbeatFailure, relayURLFailure;
    bool dropSessionOnFailure = false;
    // What a sign-out leaves in the store (its error's text), and whether
    // that keeps the session signed in, as a token would.
    std::optional<std::string> signOutLeaves;
    bool leftItemSignsIn = false;
    Clock::Duration heartbeatDuration{};
    int inFlight = 0;
    int maxInFlight = 0;
    mutable int urlsBuilt = 0;

private:
    boost::asio::awaitable<CloudTokens> answerAccount(const std::string& email) {
        if (loginFailure) throw CloudAPIError::network(*loginFailure);
        signedIn = true;
        accountEmail = email;
        co_return CloudTokens{};
    }

    Clock& clock_;
    std::shared_ptr<ICloudTokenStore> store_;
};

class FakeRelayTunnel final : public ICloudRelayTunnel {
public:
    void setURLProvider(URLProvider provider) override { urlProvider = std::move(provider); }
    void setOnStateChange(StateHandler handler) override { onStateChange = std::move(handler); }
    void start() override { ++starts; }
    void stop() override {
        ++stops;
        if (onStateChange) onStateChange(false, std::nullopt);
    }
    bool isConnected() const override { return false; }

    std::string firstURL;
    int ports[3] = {0, 0, 0};
    URLProvider urlProvider;
    StateHandler onStateChange;
    int starts = 0;
    int stops = 0;
};

// Accepts or refuses every policy as the test says; arming follows the
// policy text ("arm" arms, anything else disarms).
class FakeIsolationPolicy final : public ITeamIsolationPolicy {
public:
    bool isArmed() const override { return armed; }
    bool applyIsolationPolicy(const std::string& token, const std::string& keyX, const std::string& deviceID) override {
        applied.push_back(token + "|" + keyX + "|" + deviceID);
        if (refuse) return false;
        armed = token == "arm";
        return true;
    }
    void disarm() override {
        ++disarms;
        armed = false;
    }
    void setSharedRoot(std::filesystem::path root) override { sharedRoot = std::move(root); }

    bool armed = false;
    bool refuse = false;
    std::vector<std::string> applied;
    int disarms = 0;
    std::filesystem::path sharedRoot;
};

class CloudRuntimeTest : public RuntimeTest {
protected:
    // The runtime goes first: it points at this fixture's isolation double.
    ~CloudRuntimeTest() override {
        if (!runtime) return;
        actor.call([&] {
            runtime->prepareForExit();
            runtime.reset();
        });
    }

    AmbervaleRuntime& makeCloudRuntime(bool signedIn = true) {
        client->signedIn = signedIn;
        auto env = environment();
        env.cloud = client;
        env.isolation = &isolation;
        env.makeRelayTunnel = [this](const std::string& url, int ssh, int agentPort, int media) {
            auto tunnel = std::make_shared<FakeRelayTunnel>();
            tunnel->firstURL = url;
            tunnel->ports[0] = ssh;
            tunnel->ports[1] = agentPort;
            tunnel->ports[2] = media;
            tunnels.push_back(tunnel);
            return tunnel;
        };
        runtime = actor.call([&] { return AmbervaleRuntime::make(env); });
        return *runtime;
    }
    // Accepting, as far as presence cares, without starting the servers.
    void markAccepting() {
        actor.call([&] {
            runtime->isRunning.set(true);
            return 0;
        });
    }
    template <class F>
    void onClient(F f) {
        actor.call([&] {
            f(*client);
            return 0;
        });
    }
    std::vector<std::string> events() {
        return actor.call([&] { return client->events; });
    }

    std::shared_ptr<ScriptedCloudClient> client = std::make_shared<ScriptedCloudClient>(clock);
    FakeIsolationPolicy isolation;
    std::vector<std::shared_ptr<FakeRelayTunnel>> tunnels;
};

}  // namespace velto::test
