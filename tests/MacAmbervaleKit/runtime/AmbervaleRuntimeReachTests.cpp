// Internet access, the copy actions, the permission actions and the relaunch.

#include <sstream>

#include "support/RuntimeTestFixture.hpp"
#include "support/FakePasteboard.hpp"

namespace velto::test {
namespace {

// Answers each mapping with the scripted address or failure and records the calls.
class ScriptedPortMapper final : public IUPnPPortMapper {
public:
    boost::asio::awaitable<Session> mapPorts(std::vector<PortRequest> ports, std::optional<std::string>) override {
        std::vector<std::pair<int, std::string>> asked;
        for (const auto& [port, name] : ports) asked.emplace_back(port, name);
        requested.push_back(asked);
        if (failure) throw Error("UPnP", 1, *failure);
        Session made{publicIP, "router", {}};
        for (const auto& [port, name] : ports) made.mappings.push_back({port, port, "Velto-" + name});
        session = made;
        co_return made;
    }
    boost::asio::awaitable<void> unmapAll() override {
        ++unmaps;
        session.reset();
        co_return;
    }
    std::optional<Session> currentSession() const override { return session; }

    std::string publicIP = "203.0.113.9";
    std::optional<std::string> failure;
    std::vector<std::vector<std::pair<int, std::string>>> requested;
    std::optional<Session> session;
    int unmaps = 0;
};

class RuntimeReachTest : public RuntimeTest {
protected:
    AmbervaleRuntime& makeReach() {
        runtime = actor.call([&] {
            auto env = environment();
            env.upnp = mapper;
            env.pasteboard = pasteboard;
            env.relaunchAfterExit = [this] { steps.push_back("relaunch"); };
            env.terminate = [this] { steps.push_back("terminate"); };
            return AmbervaleRuntime::make(std::move(env));
        });
        return *runtime;
    }
    void accepting() {
        actor.call([&] { runtime->isRunning.set(true); });
    }

    std::shared_ptr<ScriptedPortMapper> mapper = std::make_shared<ScriptedPortMapper>();
    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
    std::vector<std::string> steps;
};

TEST(RuntimeReachAddresses, PrivateAndSharedRangesAreToldFromPublicOnes) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"10.0.0.1", true},         {"172.15.0.1", false},   {"172.16.0.1", true},   {"172.31.255.255", true},
        {"172.32.0.1", false},      {"192.168.4.2", true},   {"192.169.0.1", false}, {"100.63.0.1", false},
        {"100.64.0.1", true},       {"100.127.9.9", true},   {"100.128.0.1", false}, {"203.0.113.9", false},
        {"10.1.2", false},          {"10.1.2.3.4", false},   {"router", false},      {"", false},
        {"10.x.1.2.3", true},
    };
    for (const auto& [ip, expected] : cases) {
        EXPECT_EQ(AmbervaleRuntime::isPrivateOrCGNATIPv4(ip), expected) << ip;
    }
}

TEST_F(RuntimeReachTest, InternetAccessWhileNotAcceptingOnlySetsTheError) {
    makeReach();
    run([](AmbervaleRuntime& r) { return r.enableRemoteAccess(); });
    EXPECT_EQ(onActor([](auto& r) { return r.remoteAccessError.value(); }),
              "Start Accepting first, then enable internet access.");
    EXPECT_TRUE(mapper->requested.empty());
    EXPECT_FALSE(onActor([](auto& r) { return r.remoteAccessBusy.value(); }));
    EXPECT_EQ(onActor([](auto& r) { return r.remoteAccessStatus.value(); }), "");
}

TEST_F(RuntimeReachTest, OpenStatusWarnsOnlyForPrivateOrSharedAddresses) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"100.72.1.5",
         "Open · 100.72.1.5 · ports 2222, 27821, 27822 · warning: IP looks private/CGNAT (may not reach from internet)"},
        {"203.0.113.9", "Open · 203.0.113.9 · ports 2222, 27821, 27822"},
    };
    makeReach();
    accepting();
    for (const auto& [ip, status] : cases) {
        mapper->publicIP = ip;
        run([](AmbervaleRuntime& r) { return r.enableRemoteAccess(); });
        EXPECT_EQ(onActor([](auto& r) { return r.remoteAccessStatus.value(); }), status);
        EXPECT_EQ(onActor([](auto& r) { return r.remotePublicIP.value(); }), ip);
        EXPECT_TRUE(onActor([](auto& r) { return r.remoteAccessEnabled.value(); }));
        EXPECT_FALSE(onActor([](auto& r) { return r.remoteAccessBusy.value(); }));
        EXPECT_EQ(count("[upnp] remote access on public=" + ip + " ports=2222/27821/27822"), 1);
    }
    const std::vector<std::pair<int, std::string>> pairs{{2222, "ssh"}, {27821, "agent"}, {27822, "media"}};
    EXPECT_EQ(mapper->requested.back(), pairs);
}

TEST_F(RuntimeReachTest, AMappingFailureShowsTheMappersTextAndClearsTheAddress) {
    makeReach();
    accepting();
    run([](AmbervaleRuntime& r) { return r.enableRemoteAccess(); });
    mapper->failure = "No UPnP gateway answered.";
    run([](AmbervaleRuntime& r) { return r.enableRemoteAccess(); });
    EXPECT_EQ(onActor([](auto& r) { return r.remoteAccessError.value(); }), "No UPnP gateway answered.");
    EXPECT_EQ(onActor([](auto& r) { return r.remoteAccessStatus.value(); }), "");
    EXPECT_EQ(onActor([](auto& r) { return r.remotePublicIP.value(); }), std::nullopt);
    EXPECT_FALSE(onActor([](auto& r) { return r.remoteAccessEnabled.value(); }));
    EXPECT_EQ(count("[upnp] remote access failed: No UPnP gateway answered."), 1);
}

TEST_F(RuntimeReachTest, SwitchingOffClearsTheErrorButAStopKeepsIt) {
    struct Case {
        bool fromStop;
        std::string status;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases{{false, "Internet access off", std::nullopt}, {true, "", "earlier failure"}};
    makeReach();
    for (const auto& c : cases) {
        actor.call([&] {
            runtime->remoteAccessError.set("earlier failure");
            runtime->remoteAccessEnabled.set(true);
            runtime->remotePublicIP.set("203.0.113.9");
        });
        run([&](AmbervaleRuntime& r) { return r.disableRemoteAccess(c.fromStop); });
        EXPECT_EQ(onActor([](auto& r) { return r.remoteAccessStatus.value(); }), c.status);
        EXPECT_EQ(onActor([](auto& r) { return r.remoteAccessError.value(); }), c.error);
        EXPECT_FALSE(onActor([](auto& r) { return r.remoteAccessEnabled.value(); }));
        EXPECT_EQ(onActor([](auto& r) { return r.remotePublicIP.value(); }), std::nullopt);
    }
    EXPECT_EQ(mapper->unmaps, 2);
    EXPECT_EQ(count("[upnp] remote access off"), 2);
}

TEST_F(RuntimeReachTest, StoppingAcceptingRemovesTheMappings) {
    makeReach();
    run([](AmbervaleRuntime& r) { return r.startAccepting(); });
    run([](AmbervaleRuntime& r) { return r.enableRemoteAccess(); });
    run([](AmbervaleRuntime& r) { return r.stopAccepting(); });
    EXPECT_EQ(mapper->unmaps, 1);
    EXPECT_FALSE(onActor([](auto& r) { return r.remoteAccessEnabled.value(); }));
    EXPECT_EQ(onActor([](auto& r) { return r.remoteAccessStatus.value(); }), "");
}

TEST_F(RuntimeReachTest, ConnectionDetailsAreEightLinesWithoutAFinalLineFeed) {
    makeReach();
    actor.call([&] {
        runtime->remotePublicIP.set("198.51.100.7");
        runtime->pairingPIN.set("482913");
        runtime->copyRemoteConnectionInfo();
    });
    ASSERT_TRUE(settle([&](auto&) { return pasteboard->texts().size() == 1; }));
    EXPECT_EQ(pasteboard->texts()[0],
              "Host: 198.51.100.7\nSSH: 2222\nAgent: 27821\nMedia: 27822\n"
              "Media HTTP (loopback): 127.0.0.1:27823\nInput (touch, explicit udid): 27824\nUser: velto\nPIN: 482913");
    actor.call([&] { runtime->copyPublicIP(); });
    ASSERT_TRUE(settle([&](auto&) { return pasteboard->texts().size() == 2; }));
    EXPECT_EQ(pasteboard->texts()[1], "198.51.100.7");
    EXPECT_EQ(count("482913"), 0) << "the PIN never reaches the log";
}

TEST_F(RuntimeReachTest, CopyActionsWithoutAPublicAddressLeaveTheClipboardAlone) {
    makeReach();
    actor.call([&] {
        runtime->copyRemoteConnectionInfo();
        runtime->copyPublicIP();
    });
    // A later copy proves the earlier ones had their chance to run first.
    actor.call([&] {
        runtime->remotePublicIP.set("203.0.113.9");
        runtime->copyPublicIP();
    });
    ASSERT_TRUE(settle([&](auto&) { return !pasteboard->texts().empty(); }));
    EXPECT_EQ(pasteboard->texts(), std::vector<std::string>{"203.0.113.9"});
}

TEST_F(RuntimeReachTest, TheScreenRequestIsMadeOncePerRun) {
    desktop->setPreflight(false);
    makeReach();
    actor.call([&] { runtime->requestPermissions(); });
    ASSERT_TRUE(settle([&](auto&) { return desktop->contentRequests() == 1; }));
    actor.call([&] { runtime->requestPermissions(); });
    actor.call([&] { runtime->recheckPermissions(); });
    // The recheck is the second look at the desktop: the request added none.
    ASSERT_TRUE(settle([&](auto&) { return desktop->contentRequests() == 2; }));
    EXPECT_EQ(desktop->contentRequests(), 2);
}

TEST_F(RuntimeReachTest, AGrantThatCaptureIgnoresIsReportedInsteadOfAsked) {
    desktop->setPreflight(true);
    makeReach();
    actor.call([&] { runtime->requestPermissions(); });
    EXPECT_TRUE(onActor([](auto& r) { return r.screenRecordingStale.value(); }));
    EXPECT_EQ(onActor([](auto& r) { return r.screenRecordingDetail.value(); }),
              "The X display answers, but capture of it is still refused. Check that "
              "DISPLAY and XAUTHORITY name the session you are logged into and that xhost admits this user, then "
              "Quit & Relaunch.");
    EXPECT_EQ(desktop->contentRequests(), 0);
}

TEST_F(RuntimeReachTest, SettingsOpenersWriteOneLineEach) {
    makeReach();
    actor.call([&] {
        runtime->openScreenRecordingSettings();
        runtime->openAccessibilitySettings();
    });
    EXPECT_EQ(count("[permissions] no screen recording settings on this desktop"), 1);
    EXPECT_EQ(count("[permissions] no accessibility settings on this desktop"), 1);
}

TEST_F(RuntimeReachTest, RelaunchArmsTheNewStartBeforeTerminating) {
    makeReach();
    actor.call([&] { runtime->relaunch(); });
    EXPECT_EQ(steps, (std::vector<std::string>{"relaunch", "terminate"}));
}

}  // namespace
}  // namespace velto::test
