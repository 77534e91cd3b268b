#include <algorithm>

#include "CloudRuntimeTestDoubles.hpp"
#include "protocol/cloud/CloudCredentialKeys.hpp"

namespace velto::test {
namespace {

class AmbervaleRuntimeCloudAccountTests : public CloudRuntimeTest {
protected:
    // Accepting and present in the directory as "device-1".
    void makePresent() {
        makeCloudRuntime();
        markAccepting();
        run([](AmbervaleRuntime& r) { return r.startCloudRelay(); });
        onClient([](ScriptedCloudClient& c) { c.events.clear(); });
    }
    template <class T>
    T read(Published<T> AmbervaleRuntime::*member) {
        return actor.call([&] { return ((*runtime).*member).value(); });
    }
};

TEST_F(AmbervaleRuntimeCloudAccountTests, SignOutSendsTheFinalHeartbeatBeforeDroppingTheSession) {
    makePresent();
    tokens->setCloudToken(CloudCredentialKeys::isolationPolicy, "arm");
    run([](AmbervaleRuntime& r) { return r.cloudSignOut(); });

    EXPECT_EQ(events(), (std::vector<std::string>{"heartbeat-final", "signOut(forget)"}));
    EXPECT_FALSE(read(&AmbervaleRuntime::cloudSignedIn));
    EXPECT_FALSE(read(&AmbervaleRuntime::cloudEmail).has_value());
    EXPECT_FALSE(read(&AmbervaleRuntime::cloudDeviceId).has_value());
    EXPECT_EQ(read(&AmbervaleRuntime::cloudStatus), "Signed out");
    EXPECT_FALSE(read(&AmbervaleRuntime::teamIsolationEnabled));
    EXPECT_EQ(isolation.disarms, 1);
    EXPECT_FALSE(tokens->cloudToken(CloudCredentialKeys::isolationPolicy).has_value());
    EXPECT_EQ(tunnels[0]->stops, 1);
}

// A sign-out whose store keeps an item: the token keeps the session signed
// in (the next start would be), anything else leaves it signed out; either
// way the owner reads what stayed instead of "Signed out".
struct SignOutLeftover {
    bool tokenStays;
    const char* status;
    const char* error;
};

class AmbervaleRuntimeSignOutLeftovers : public AmbervaleRuntimeCloudAccountTests,
                                         public ::testing::WithParamInterface<SignOutLeftover> {};

TEST_P(AmbervaleRuntimeSignOutLeftovers, SaysWhatStayedAndStaysSignedInOnlyWhileTheTokenDoes) {
    const auto& c = GetParam();
    makePresent();
    tokens->setCloudToken(CloudCredentialKeys::isolationPolicy, "arm");
    onClient([&](ScriptedCloudClient& client) {
        client.signOutLeaves = "Could not remove the Cloud session's accessToken (locked).";
        client.leftItemSignsIn = c.tokenStays;
    });
    run([](AmbervaleRuntime& r) { return r.cloudSignOut(); });

    EXPECT_EQ(events(), (std::vector<std::string>{"heartbeat-final", "signOut(forget)"}));
    EXPECT_EQ(read(&AmbervaleRuntime::cloudSignedIn), c.tokenStays);
    EXPECT_EQ(read(&AmbervaleRuntime::cloudStatus), c.status);
    EXPECT_EQ(read(&AmbervaleRuntime::cloudError), c.error);
    // Still signed in, the session keeps its team state; signed out, it goes.
    EXPECT_EQ(isolation.disarms, c.tokenStays ? 0 : 1);
    EXPECT_EQ(tokens->cloudToken(CloudCredentialKeys::isolationPolicy).has_value(), c.tokenStays);
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, AmbervaleRuntimeSignOutLeftovers,
    ::testing::Values(SignOutLeftover{true, "Not signed out",
                                      "Could not sign out. Could not remove the Cloud session's accessToken (locked)."},
                      SignOutLeftover{false, "Signed out; stored items stayed",
                                      "Could not remove the Cloud session's accessToken (locked)."}));

TEST_F(AmbervaleRuntimeCloudAccountTests, ARefusedDeletionKeepsTheSessionWithPresenceStopped) {
    makePresent();
    onClient([](ScriptedCloudClient& c) { c.deleteFailure = "Confirmation e-mail does not match."; });
    run([](AmbervaleRuntime& r) { return r.deleteCloudAccount("  typed@example.com "); });

    // The owner's typed text goes to the cloud as typed, not the stored e-mail.
    EXPECT_EQ(events(), (std::vector<std::string>{"heartbeat-final", "delete   typed@example.com "}));
    EXPECT_EQ(read(&AmbervaleRuntime::cloudError), "Confirmation e-mail does not match.");
    EXPECT_TRUE(read(&AmbervaleRuntime::cloudSignedIn));
    EXPECT_FALSE(read(&AmbervaleRuntime::cloudBusy));
    EXPECT_EQ(read(&AmbervaleRuntime::cloudStatus), "Cloud online, presence stopped");
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST_F(AmbervaleRuntimeCloudAccountTests, AnAcceptedDeletionSignsOut) {
    makePresent();
    run([](AmbervaleRuntime& r) { return r.deleteCloudAccount("owner@example.com"); });
    EXPECT_EQ(read(&AmbervaleRuntime::cloudStatus), "Account deleted");
    EXPECT_FALSE(read(&AmbervaleRuntime::cloudSignedIn));
    EXPECT_FALSE(read(&AmbervaleRuntime::cloudBusy));
}

TEST_F(AmbervaleRuntimeCloudAccountTests, TurningTheRelayOffWhileAcceptingKeepsPresenceAndBeats) {
    makePresent();
    actor.call([&] {
        runtime->setCloudRelayEnabled(false);
        return 0;
    });
    ASSERT_TRUE(awaitValue(runtime->cloudStatus, [](const std::string& s) {
        return s == "Cloud online (relay off — direct when UPnP publishes)";
    }));
    ASSERT_TRUE(settle([&](AmbervaleRuntime&) { return client->events == std::vector<std::string>{"heartbeat"}; }));
    EXPECT_EQ(tunnels[0]->stops, 1);
    EXPECT_FALSE(read(&AmbervaleRuntime::cloudRelayConnected));
    EXPECT_EQ(defaults->boolean("cloudRelayEnabled"), false);
    EXPECT_EQ(clock.sleeperCount(), 1u);
}

TEST_F(AmbervaleRuntimeCloudAccountTests, TurningTheRelayOffWhileNotAcceptingStopsPresence) {
    makePresent();
    actor.call([&] {
        runtime->isRunning.set(false);
        runtime->setCloudRelayEnabled(false);
        return 0;
    });
    ASSERT_TRUE(awaitValue(runtime->cloudStatus, [](const std::string& s) {
        return s == "Cloud online, presence stopped";
    }));
    EXPECT_EQ(events(), (std::vector<std::string>{"heartbeat-final"}));
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST_F(AmbervaleRuntimeCloudAccountTests, TurningTheRelayOnWhileSignedOutOnlyStoresTheSetting) {
    makeCloudRuntime(false);
    markAccepting();
    actor.call([&] {
        runtime->setCloudRelayEnabled(true);
        return 0;
    });
    ASSERT_TRUE(settle([&](AmbervaleRuntime&) { return defaults->boolean("cloudRelayEnabled") == true; }));
    actor.run([]() -> boost::asio::awaitable<void> { co_return; });
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(tunnels.empty());
}

struct PolicyCase {
    const char* name;
    std::optional<std::string> grant;
    std::optional<std::string> device;
    bool on;
    bool refuse;
    std::optional<std::string> applied;  // the token handed to the controller
    std::optional<std::string> error;
};

TEST_F(AmbervaleRuntimeCloudAccountTests, TheSwitchAppliesTheRightPolicy) {
    const std::vector<PolicyCase> cases{
        {"grant wins", std::string("arm"), std::string("device-policy"), true, false, std::string("arm"), std::nullopt},
        {"empty grant falls back", std::string(), std::string("arm"), true, false, std::string("arm"), std::nullopt},
        {"no policy at all, on", std::nullopt, std::nullopt, true, false, std::nullopt,
         std::string("Could not turn private workspaces on.")},
        {"refused, off", std::string("disarm"), std::nullopt, false, true, std::string("disarm"),
         std::string("Could not turn private workspaces off.")},
    };
    makePresent();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        isolation.applied.clear();
        isolation.refuse = c.refuse;
        onClient([&](ScriptedCloudClient& cl) {
            cl.events.clear();
            cl.isolation.grant.isolationPolicy = c.grant;
            cl.isolation.device.isolationPolicy = c.device;
        });
        actor.call([&] {
            runtime->cloudError.set(std::nullopt);
            return 0;
        });
        const bool on = c.on;
        run([on](AmbervaleRuntime& r) { return r.setTeamIsolation(on); });
        if (c.applied) {
            ASSERT_EQ(isolation.applied.size(), 1u);
            EXPECT_EQ(isolation.applied[0], *c.applied + "|key-x|device-1");
        } else {
            EXPECT_TRUE(isolation.applied.empty());
            EXPECT_EQ(std::count(client->events.begin(), client->events.end(), "jwks"), 0);
        }
        EXPECT_EQ(read(&AmbervaleRuntime::cloudError), c.error);
        EXPECT_EQ(read(&AmbervaleRuntime::teamIsolationEnabled), isolation.armed);
        EXPECT_FALSE(read(&AmbervaleRuntime::cloudBusy));
    }
}

TEST_F(AmbervaleRuntimeCloudAccountTests, TheSwitchBeforeRegistrationAsksForAccepting) {
    makeCloudRuntime();
    run([](AmbervaleRuntime& r) { return r.setTeamIsolation(true); });
    EXPECT_EQ(read(&AmbervaleRuntime::cloudError), "Start Accepting with a cloud account first.");
    EXPECT_TRUE(events().empty());
}

TEST_F(AmbervaleRuntimeCloudAccountTests, AFailedSwitchRequestShowsTheErrorAndTheArmedState) {
    makePresent();
    isolation.armed = true;
    onClient([](ScriptedCloudClient& c) { c.isolationFailure = "Not allowed for this team."; });
    run([](AmbervaleRuntime& r) { return r.setTeamIsolation(false); });
    EXPECT_EQ(read(&AmbervaleRuntime::cloudError), "Not allowed for this team.");
    EXPECT_TRUE(read(&AmbervaleRuntime::teamIsolationEnabled));
    EXPECT_EQ(events(), (std::vector<std::string>{"isolation device-1 off"}));
}

TEST_F(AmbervaleRuntimeCloudAccountTests, AnUnreachableKeySetIsLoggedAndChangesNothing) {
    makePresent();
    onClient([](ScriptedCloudClient& c) { c.keyFailure = "offline"; });
    bool applied = true;
    run([&applied](AmbervaleRuntime& r) -> boost::asio::awaitable<void> {
        applied = co_await r.applyIsolationPolicyToken(std::string("arm"), "device-1");
    });
    EXPECT_FALSE(applied);
    EXPECT_EQ(count("isolation JWKS failed: offline"), 1);
    EXPECT_TRUE(isolation.applied.empty());
    EXPECT_FALSE(tokens->cloudToken(CloudCredentialKeys::isolationPolicy).has_value());
}

TEST_F(AmbervaleRuntimeCloudAccountTests, SignInWhileNotAcceptingFetchesTheTeamOnly) {
    makeCloudRuntime(false);
    run([](AmbervaleRuntime& r) { return r.cloudSignIn("me@example.com", "pw"); });
    EXPECT_EQ(events(), (std::vector<std::string>{"login me@example.com pw", "team"}));
    EXPECT_EQ(read(&AmbervaleRuntime::cloudStatus), "Signed in as me@example.com");
    EXPECT_TRUE(read(&AmbervaleRuntime::cloudSignedIn));
    EXPECT_FALSE(read(&AmbervaleRuntime::cloudBusy));
    EXPECT_EQ(count("cloud login ok email=me@example.com"), 1);
    EXPECT_EQ(log().find("pw\n"), std::string::npos);
}

TEST_F(AmbervaleRuntimeCloudAccountTests, SignInWhileAcceptingStartsPresenceThenTheRelay) {
    makeCloudRuntime(false);
    markAccepting();
    run([](AmbervaleRuntime& r) { return r.cloudSignIn("me@example.com", "pw"); });
    EXPECT_EQ(client->registrations.size(), 2u);
    EXPECT_EQ(tunnels.size(), 1u);
}

TEST_F(AmbervaleRuntimeCloudAccountTests, AccountCreationIsNotLogged) {
    makeCloudRuntime(false);
    run([](AmbervaleRuntime& r) { return r.cloudCreateAccount("new@example.com", "pw"); });
    EXPECT_EQ(read(&AmbervaleRuntime::cloudStatus), "Registered as new@example.com");
    EXPECT_EQ(log().find("new@example.com"), std::string::npos);
}

TEST_F(AmbervaleRuntimeCloudAccountTests, ARefusedSignInShowsAndLogsTheReason) {
    makeCloudRuntime(false);
    client->loginFailure = "Wrong password.";
    run([](AmbervaleRuntime& r) { return r.cloudSignIn("me@example.com", "pw"); });
    EXPECT_EQ(read(&AmbervaleRuntime::cloudError), "Wrong password.");
    EXPECT_FALSE(read(&AmbervaleRuntime::cloudSignedIn));
    EXPECT_FALSE(read(&AmbervaleRuntime::cloudBusy));
    EXPECT_EQ(count("cloud login failed: Wrong password."), 1);
}

TEST_F(AmbervaleRuntimeCloudAccountTests, TheBaseURLSettingAcceptsOnlySafeAddresses) {
    makeCloudRuntime();
    run([](AmbervaleRuntime& r) -> boost::asio::awaitable<void> {
        r.setCloudBaseURL("  https://cloud.example.com/ \n");
        co_return;
    });
    EXPECT_EQ(read(&AmbervaleRuntime::cloudBaseURL), "https://cloud.example.com");
    EXPECT_EQ(defaults->string("cloudBaseURL"), "https://cloud.example.com");
    EXPECT_EQ(client->base, "https://cloud.example.com");
    for (const char* refused : {"http://cloud.example.com", "ftp://cloud.example.com", "cloud.example.com"}) {
        SCOPED_TRACE(refused);
        const std::string text = refused;
        run([text](AmbervaleRuntime& r) -> boost::asio::awaitable<void> {
            r.setCloudBaseURL(text);
            co_return;
        });
        EXPECT_EQ(read(&AmbervaleRuntime::cloudError), "Cloud URL must be HTTPS (or http://localhost for dev).");
        EXPECT_EQ(read(&AmbervaleRuntime::cloudBaseURL), "https://cloud.example.com");
        EXPECT_EQ(defaults->string("cloudBaseURL"), "https://cloud.example.com");
    }
}

TEST_F(AmbervaleRuntimeCloudAccountTests, InviteActionsRefreshTheTeamOrShowTheRefusal) {
    makeCloudRuntime();
    run([](AmbervaleRuntime& r) { return r.inviteTeammate("mate@example.com"); });
    run([](AmbervaleRuntime& r) { return r.revokeInvite("inv-1"); });
    run([](AmbervaleRuntime& r) { return r.acceptInvite("inv-2"); });
    EXPECT_EQ(events(), (std::vector<std::string>{"invite mate@example.com", "team", "revoke inv-1", "team",
                                                  "accept inv-2", "team"}));
    onClient([](ScriptedCloudClient& c) {
        c.events.clear();
        c.inviteFailure = "Invite limit reached.";
    });
    run([](AmbervaleRuntime& r) { return r.inviteTeammate("mate@example.com"); });
    EXPECT_EQ(events(), (std::vector<std::string>{"invite mate@example.com"}));
    EXPECT_EQ(read(&AmbervaleRuntime::cloudError), "Invite limit reached.");
    EXPECT_FALSE(read(&AmbervaleRuntime::cloudBusy));
}

}  // namespace
}  // namespace velto::test
