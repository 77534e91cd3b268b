#include <chrono>

#include "CloudRuntimeTestDoubles.hpp"
#include "protocol/cloud/CloudCredentialKeys.hpp"
#include "protocol/wire/AmbervaleBundleInfo.hpp"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

class AmbervaleRuntimeCloudPresenceTests : public CloudRuntimeTest {
protected:
    void startPresence() { run([](AmbervaleRuntime& r) { return r.startCloudPresence(); }); }
    std::size_t beats() {
        return actor.call([&] { return client->heartbeats.size(); });
    }
    CloudHeartbeat lastBeat() {
        return actor.call([&] { return client->heartbeats.back().heartbeat; });
    }
};

TEST_F(AmbervaleRuntimeCloudPresenceTests, WhileSignedOutPresenceSendsNothingAndChangesNothing) {
    makeCloudRuntime(false);
    markAccepting();
    startPresence();
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(onActor([](AmbervaleRuntime& r) { return r.cloudDeviceId.value(); }).has_value());
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST_F(AmbervaleRuntimeCloudPresenceTests, PresenceRegistersBeatsAtOnceAndTellsTheOwner) {
    makeCloudRuntime();
    markAccepting();
    startPresence();

    ASSERT_EQ(client->registrations.size(), 1u);
    const auto& registration = client->registrations[0];
    EXPECT_EQ(registration.machineID, "machine-1");
    EXPECT_EQ(registration.displayName, "Test Box");
    EXPECT_EQ(registration.hostname, "Test Box");
    EXPECT_EQ(registration.appVersion,
              AmbervaleBundleInfo::main().text("CFBundleShortVersionString").value_or("0"));
    EXPECT_EQ(events(), (std::vector<std::string>{"register-device", "heartbeat", "team"}));
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.cloudDeviceId.value(); }), "device-1");
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.cloudStatus.value(); }), "Cloud directory online");
    EXPECT_EQ(count("cloud directory presence device=device-1"), 1);
}

TEST_F(AmbervaleRuntimeCloudPresenceTests, AComputerWithoutANameRegistersAsMac) {
    computerName = "";
    makeCloudRuntime();
    markAccepting();
    startPresence();
    ASSERT_EQ(client->registrations.size(), 1u);
    EXPECT_EQ(client->registrations[0].displayName, "Mac");
    EXPECT_EQ(lastBeat().hostname, "Mac");
}

TEST_F(AmbervaleRuntimeCloudPresenceTests, WithInternetAccessOnTheStatusNamesUPnP) {
    makeCloudRuntime();
    markAccepting();
    actor.call([&] {
        runtime->remoteAccessEnabled.set(true);
        return 0;
    });
    startPresence();
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.cloudStatus.value(); }),
              "Cloud directory online (direct via UPnP; relay off or standby)");
}

TEST_F(AmbervaleRuntimeCloudPresenceTests, TheLoopBeatsFirstAt30SecondsAndNeverOverlaps) {
    makeCloudRuntime();
    markAccepting();
    startPresence();
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_EQ(beats(), 1u);
    clock.advance(29s);
    EXPECT_EQ(beats(), 1u);
    clock.advance(1s);
    EXPECT_EQ(beats(), 2u);

    // A cloud that takes 45 s to answer: the loop waits for it.
    onClient([](ScriptedCloudClient& c) { c.heartbeatDuration = 45s; });
    clock.advance(30s);
    EXPECT_EQ(beats(), 3u);
    clock.advance(30s);
    EXPECT_EQ(beats(), 3u);
    clock.advance(15s);
    EXPECT_EQ(beats(), 3u);
    clock.advance(30s);
    EXPECT_EQ(beats(), 4u);
    EXPECT_EQ(actor.call([&] { return client->maxInFlight; }), 1);
}

TEST_F(AmbervaleRuntimeCloudPresenceTests, WhileNotAcceptingTheLoopSkipsAndTriesAgain) {
    makeCloudRuntime();
    markAccepting();
    startPresence();
    ASSERT_TRUE(clock.waitForSleepers(1));
    actor.call([&] {
        runtime->isRunning.set(false);
        return 0;
    });
    clock.advance(30s);
    EXPECT_EQ(beats(), 1u);
    markAccepting();
    clock.advance(30s);
    EXPECT_EQ(beats(), 2u);
}

struct ReachCase {
    const char* name;
    std::optional<std::string> publicIP;
    bool tailscale;
    bool relayConnected;
    bool online;
    bool publicPorts;
};

TEST_F(AmbervaleRuntimeCloudPresenceTests, TheHeartbeatFollowsTheReachableTable) {
    const std::vector<ReachCase> cases{
        {"nothing", std::nullopt, false, false, false, false},
        {"empty public address", std::string(), false, false, false, false},
        {"public address", std::string("203.0.113.5"), false, false, true, true},
        {"tailscale only", std::nullopt, true, false, true, false},
        {"relay connected", std::nullopt, false, true, true, false},
    };
    makeCloudRuntime();
    markAccepting();
    startPresence();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        interfaces = {{"eth0", "192.168.1.20", AmbervaleInterfaceAddress::Family::ipv4, true, false}};
        if (c.tailscale) interfaces.push_back({"tailscale0", "100.101.102.103", AmbervaleInterfaceAddress::Family::ipv4, true, false});
        actor.call([&] {
            runtime->remotePublicIP.set(c.publicIP);
            runtime->cloudRelayConnected.set(c.relayConnected);
            return 0;
        });
        run([](AmbervaleRuntime& r) { return r.sendCloudHeartbeat(); });
        const CloudHeartbeat beat = lastBeat();
        EXPECT_EQ(beat.online, c.online);
        EXPECT_EQ(beat.accepting, c.online);
        EXPECT_EQ(beat.publicHost, c.publicPorts ? *c.publicIP : "");
        EXPECT_EQ(beat.publicSSHPort, c.publicPorts ? 2222 : 0);
        EXPECT_EQ(beat.publicAgentPort, c.publicPorts ? 27821 : 0);
        EXPECT_EQ(beat.publicMediaPort, c.publicPorts ? 27822 : 0);
        EXPECT_EQ(beat.directAddresses.size(),
                  onActor([](AmbervaleRuntime& r) { return r.directAddresses.value().size(); }));
        EXPECT_FALSE(beat.directAddresses.empty());
    }
}

TEST_F(AmbervaleRuntimeCloudPresenceTests, AHeartbeatAppliesThePolicyTheCloudReturns) {
    client->device.isolationPolicy = "arm";
    makeCloudRuntime();
    markAccepting();
    startPresence();
    EXPECT_TRUE(isolation.armed);
    EXPECT_EQ(isolation.applied.front(), "arm|key-x|device-1");
    EXPECT_EQ(tokens->cloudToken(CloudCredentialKeys::isolationPolicy), "arm");
}

TEST_F(AmbervaleRuntimeCloudPresenceTests, AFailedHeartbeatIsOnlyLogged) {
    client->heartbeatFailure = "cloud down";
    makeCloudRuntime();
    markAccepting();
    startPresence();
    EXPECT_EQ(count("cloud heartbeat: cloud down"), 1);
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.cloudStatus.value(); }), "Cloud directory online");
    EXPECT_FALSE(onActor([](AmbervaleRuntime& r) { return r.cloudError.value(); }).has_value());
}

TEST_F(AmbervaleRuntimeCloudPresenceTests, TheStopSendsTheFinalHeartbeatAndEndsTheLoop) {
    makeCloudRuntime();
    markAccepting();
    startPresence();
    run([](AmbervaleRuntime& r) { return r.stopCloudPresence(); });

    ASSERT_EQ(events().back(), "heartbeat-final");
    const CloudHeartbeat final = lastBeat();
    EXPECT_FALSE(final.online);
    EXPECT_FALSE(final.accepting);
    EXPECT_EQ(final.appVersion + final.hostname + final.displayName + final.publicHost, "");
    EXPECT_EQ(final.publicSSHPort + final.publicAgentPort + final.publicMediaPort, 0);
    EXPECT_TRUE(final.directAddresses.empty());
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.cloudStatus.value(); }), "Cloud online, presence stopped");
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.cloudDeviceId.value(); }), "device-1");
    clock.advance(60s);
    EXPECT_EQ(beats(), 2u);
}

TEST_F(AmbervaleRuntimeCloudPresenceTests, AStopWithoutADeviceOrSessionSendsNoFinalHeartbeat) {
    makeCloudRuntime(false);
    actor.call([&] {
        runtime->cloudStatus.set("as it was");
        return 0;
    });
    run([](AmbervaleRuntime& r) { return r.stopCloudPresence(); });
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.cloudStatus.value(); }), "as it was");
}

TEST_F(AmbervaleRuntimeCloudPresenceTests, ARegistrationThatFailsKeepsTheEarlierLoopAndDevice) {
    client->deviceIDs = {"device-1"};
    makeCloudRuntime();
    markAccepting();
    startPresence();
    ASSERT_TRUE(clock.waitForSleepers(1));
    onClient([](ScriptedCloudClient& c) { c.registerFailures.push_back("refused"); });
    startPresence();
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.cloudError.value(); }), "refused");
    EXPECT_EQ(count("cloud directory failed: refused"), 1);
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.cloudDeviceId.value(); }), "device-1");
    EXPECT_TRUE(onActor([](AmbervaleRuntime& r) { return r.cloudSignedIn.value(); }));
    clock.advance(30s);
    EXPECT_EQ(beats(), 2u);
}

TEST_F(AmbervaleRuntimeCloudPresenceTests, ARegistrationThatEndsTheSessionAsksForASignIn) {
    client->registerFailures.push_back("session ended");
    client->dropSessionOnFailure = true;
    makeCloudRuntime();
    markAccepting();
    startPresence();
    EXPECT_FALSE(onActor([](AmbervaleRuntime& r) { return r.cloudSignedIn.value(); }));
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.cloudStatus.value(); }), "Sign in on Account for cloud relay");
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

// --- the relay ------------------------------------------------------------------

TEST_F(AmbervaleRuntimeCloudPresenceTests, AcceptingWithTheRelayRegistersTwiceAndKeepsOneLoop) {
    makeCloudRuntime();
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });

    EXPECT_EQ(events(), (std::vector<std::string>{"register-device", "heartbeat", "team", "register-device",
                                                  "heartbeat", "team", "me"}));
    ASSERT_EQ(tunnels.size(), 1u);
    const auto& tunnel = *tunnels[0];
    EXPECT_EQ(tunnel.firstURL, "wss://relay.test/v1/relay/ws?device_id=device-1&machine_id=machine-1");
    EXPECT_EQ(tunnel.ports[0], 2222);
    EXPECT_EQ(tunnel.ports[1], 27821);
    EXPECT_EQ(tunnel.ports[2], 27822);
    EXPECT_EQ(tunnel.starts, 1);
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.cloudStatus.value(); }), "Cloud relay connecting…");
    EXPECT_EQ(count("cloud relay tunnel start device=device-1"), 1);
    // Each reconnection asks for a fresh address.
    ASSERT_TRUE(tunnel.urlProvider);
    const int built = client->urlsBuilt;
    EXPECT_EQ(tunnel.urlProvider(), tunnel.firstURL);
    EXPECT_EQ(client->urlsBuilt, built + 1);

    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(30s);
    EXPECT_EQ(beats(), 3u);
    EXPECT_EQ(clock.sleeperCount(), 1u);
    // The relay address carries the access token: it never reaches the log.
    EXPECT_EQ(log().find("relay.test"), std::string::npos);
}

TEST_F(AmbervaleRuntimeCloudPresenceTests, TheRelayReportsReachTheOwnerAndTheDirectory) {
    makeCloudRuntime();
    markAccepting();
    run([](AmbervaleRuntime& r) { return r.startCloudRelay(); });
    ASSERT_EQ(tunnels.size(), 1u);
    auto tunnel = tunnels[0];

    actor.call([&] {
        tunnel->onStateChange(true, std::nullopt);
        return 0;
    });
    ASSERT_TRUE(awaitValue(runtime->cloudStatus, [](const std::string& s) {
        return s == "Cloud relay standby (used only if direct fails)";
    }));
    ASSERT_TRUE(settle([&](AmbervaleRuntime&) { return client->heartbeats.size() == 2; }));
    EXPECT_TRUE(lastBeat().online);

    actor.call([&] {
        tunnel->onStateChange(false, std::string("relay handshake timeout"));
        return 0;
    });
    ASSERT_TRUE(awaitValue(runtime->cloudStatus, [](const std::string& s) { return s == "Relay reconnecting…"; }));
    EXPECT_FALSE(onActor([](AmbervaleRuntime& r) { return r.cloudRelayConnected.value(); }));
    EXPECT_EQ(count("cloud relay: relay handshake timeout"), 1);
}

TEST_F(AmbervaleRuntimeCloudPresenceTests, AReportAfterTheRuntimeIsGoneIsOnlyLogged) {
    makeCloudRuntime();
    std::weak_ptr<AmbervaleRuntime> gone;
    actor.run([&]() -> boost::asio::awaitable<void> {
        co_await AmbervaleRuntime::handleCloudRelayState(gone, false, std::string("lost"));
        co_await AmbervaleRuntime::handleCloudRelayState(gone, true, std::nullopt);
    });
    EXPECT_EQ(count("cloud relay: lost"), 1);
    EXPECT_TRUE(events().empty());
}

TEST_F(AmbervaleRuntimeCloudPresenceTests, ARelayWithoutASessionAsksForASignIn) {
    makeCloudRuntime(false);
    actor.call([&] {
        runtime->cloudSignedIn.set(true);
        return 0;
    });
    run([](AmbervaleRuntime& r) { return r.startCloudRelay(); });
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(onActor([](AmbervaleRuntime& r) { return r.cloudSignedIn.value(); }));
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.cloudStatus.value(); }), "Sign in on Account for cloud relay");
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.cloudError.value(); }),
              "Sign in to Velto Cloud to enable secure relay.");
}

TEST_F(AmbervaleRuntimeCloudPresenceTests, ARelayAddressThatCannotBeBuiltKeepsTheRunningTunnel) {
    makeCloudRuntime();
    markAccepting();
    run([](AmbervaleRuntime& r) { return r.startCloudRelay(); });
    onClient([](ScriptedCloudClient& c) { c.relayURLFailure = "Sign in to Velto Cloud first."; });
    run([](AmbervaleRuntime& r) { return r.startCloudRelay(); });
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnels[0]->stops, 0);
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.cloudError.value(); }), "Sign in to Velto Cloud first.");
    EXPECT_EQ(count("cloud relay failed: Sign in to Velto Cloud first."), 1);
}

TEST_F(AmbervaleRuntimeCloudPresenceTests, AFailedSessionCheckLeavesTheTunnelUnlessTheSessionIsGone) {
    makeCloudRuntime();
    markAccepting();
    run([](AmbervaleRuntime& r) { return r.startCloudRelay(); });
    onClient([](ScriptedCloudClient& c) { c.meFailure = "offline"; });
    run([](AmbervaleRuntime& r) { return r.startCloudRelay(); });
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnels[0]->stops, 0);

    onClient([](ScriptedCloudClient& c) { c.dropSessionOnFailure = true; });
    run([](AmbervaleRuntime& r) { return r.startCloudRelay(); });
    EXPECT_EQ(tunnels[0]->stops, 1);
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.cloudStatus.value(); }), "Sign in on Account for cloud relay");
}

}  // namespace
}  // namespace velto::test
