#include "MacAmbervaleKit/runtime/RuntimeAgentServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "MacAmbervaleKit/agent/AgentTestSupport.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"
#include "MacAmbervaleKit/core/AmbervaleClientPresenceStore.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/core/UnprovenLogBudget.hpp"
#include "MacAmbervaleKit/device/input/AmbervaleInputService.hpp"
#include "MacAmbervaleKit/media/AmbervaleMediaService.hpp"
#include "MacAmbervaleKit/media/AmbervaleMediaSessionRouter.hpp"
#include "protocol/wire/Error.hpp"
#include "support/FakeLocalPeers.hpp"
#include "support/FakeMediaStreamEngine.hpp"
#include "support/FakeTeamIsolation.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

const std::string kServerPIN = "620417";

// The agent server with the media and input listeners beside it, wired and
// driven as the runtime does, on loopback ports the system picks.
class RuntimeAgentServerTests : public ::testing::Test {
protected:
    void SetUp() override {
        AmbervaleFileLogger::setLogsFolderForTesting(logs.path());
        // The lines of clients without proof that the process's earlier tests
        // wrote spent the host's shared budget for them: each test starts
        // with it full.
        UnprovenLogBudget::shared()->refillForTesting();
        actor.start();
        actor.call([&] {
            presence = std::make_unique<AmbervaleClientPresenceStore>(clock);
            host = std::make_unique<RuntimeAgentServer>(actor, projects.path(), 0, "127.0.0.1", nullptr, isolation);
            test::listenOnLoopback(*host, kServerPIN);
            host->setPresenceStore(presence.get());
            // Loopback addresses other than 127.0.0.1 (the owner's) stand for
            // other computers here.
            auto localPeers = std::make_shared<FakeLocalPeers>();
            localPeers->setParty("127.0.0.1", LocalParty{LocalParty::Kind::owner, {}, ::geteuid()});
            server().gates().setPeerProofs(
                std::make_shared<PeerProofs>(SystemClock::shared(), PeerProofs::kLingering, localPeers));
            host->setOnUnexpectedStop([this] { ++unexpectedStops; });
        });
    }

    void TearDown() override {
        actor.call([&] {
            host.reset();
            presence.reset();
        });
        actor.stop();
    }

    AmbervaleAgentServer& server() { return host->server(); }
    AmbervaleMediaService& media() { return host->media(); }
    AmbervaleInputService& input() { return host->input(); }

    void start() {
        actor.call([&] { host->start(); });
    }
    std::uint16_t agentPort() {
        return actor.call([&] { return server().boundPort().value(); });
    }
    template <class F>
    auto onActor(F f) {
        return actor.call(std::move(f));
    }

    template <class T, class Pred>
    bool waitFor(Published<T>& published, Pred pred) {
        return test::waitForPublished(actor, published, std::move(pred));
    }
    bool waitForPresenceCount(std::size_t count) {
        return waitFor(presence->clients, [count](const auto& clients) { return clients.size() == count; });
    }

    test::TempDir logs;
    test::TempDir projects;
    ManualClock clock;
    std::shared_ptr<test::FakeTeamIsolation> isolation = std::make_shared<test::FakeTeamIsolation>();
    MainActor actor;
    std::unique_ptr<AmbervaleClientPresenceStore> presence;
    std::unique_ptr<RuntimeAgentServer> host;
    int unexpectedStops = 0;  // written on the actor, read after a call to it
};

TEST_F(RuntimeAgentServerTests, AFreshHostHasTheDefaultSiblingPortsAndNothingBound) {
    onActor([&] {
        RuntimeAgentServer fresh(actor, projects.path(), 27821, "0.0.0.0", nullptr, isolation);
        EXPECT_EQ(fresh.server().port, 27821);
        EXPECT_EQ(fresh.media().mediaPort, 27822);
        EXPECT_EQ(fresh.media().mediaHTTPPort, 27823);
        EXPECT_EQ(fresh.input().inputPort, 27824);
        EXPECT_FALSE(fresh.media().boundMediaPort());
        EXPECT_FALSE(fresh.media().boundMediaHTTPPort());
        EXPECT_FALSE(fresh.input().boundInputPort());
        EXPECT_EQ(fresh.input().advertisedInputPort(), 27824);
    });
}

TEST_F(RuntimeAgentServerTests, StartLogsTheStopLineThenBindsEveryListener) {
    start();
    EXPECT_TRUE(waitFor(server().isListening, [](bool on) { return on; }));
    const auto [agent, mediaPort, http, inputPort] = onActor([&] {
        return std::tuple{server().boundPort().value_or(0), media().boundMediaPort().value_or(0),
                          media().boundMediaHTTPPort().value_or(0), input().boundInputPort().value_or(0)};
    });
    EXPECT_NE(agent, 0);
    EXPECT_NE(mediaPort, 0);
    EXPECT_NE(http, 0);
    EXPECT_NE(inputPort, 0);
    EXPECT_EQ(onActor([&] { return input().advertisedInputPort(); }), inputPort);

    const std::string log = test::flushedLog();
    const auto stopLine = log.find("[agent] agent stop (connections=0)\n");
    const auto bindLine = log.find("[agent] agent bind :0 media=:0 mediaHTTP=:0 input=:0\n");
    const auto readyLine = log.find("[agent] agent listener ready :" + std::to_string(agent) + "\n");
    ASSERT_NE(stopLine, std::string::npos);
    ASSERT_NE(bindLine, std::string::npos);
    ASSERT_NE(readyLine, std::string::npos);
    EXPECT_LT(stopLine, bindLine);
    EXPECT_LT(bindLine, readyLine);
    EXPECT_NE(log.find("[input] input channel listening on :0 (mutation frames need ticket or pin)"),
              std::string::npos);
}

TEST_F(RuntimeAgentServerTests, TheInputListenerArmsOnThePairingPINAndTheBridgeAnswersHTTP) {
    start();
    const auto [http, inputPort] = onActor([&] {
        return std::tuple{*media().boundMediaHTTPPort(), *input().boundInputPort()};
    });
    {
        // The input port checks the agent port's pairing PIN.
        test::LoopbackClient client(inputPort);
        client.sendRequest(Json{{"type", "inputHello"}, {"ticket", ""}, {"pin", kServerPIN}});
        const Json hello = client.readReply();
        EXPECT_EQ(hello["type"], "inputHello") << hello.dump();
        EXPECT_EQ(hello["armed"], true) << hello.dump();
    }
    {
        // Its capacity report names every port of the run.
        test::LoopbackClient client(inputPort);
        client.sendRequest(Json{{"type", "inputInfo"}});
        const Json info = client.readReply();
        EXPECT_EQ(info["type"], "workerCapacity") << info.dump();
        EXPECT_EQ(info["agentPort"], agentPort()) << info.dump();
        EXPECT_EQ(info["mediaPort"], onActor([&] { return *media().boundMediaPort(); })) << info.dump();
        EXPECT_EQ(info["mediaHTTPPort"], http) << info.dump();
        EXPECT_EQ(info["inputPort"], inputPort) << info.dump();
    }
    // The bridge lists the router's sessions through the media service.
    test::LoopbackClient client(http);
    client.send("GET /media/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string answer = client.readUntilClosed();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    const auto body = parseJSON(answer.substr(answer.find("\r\n\r\n") + 4));
    ASSERT_EQ(body.size(), 1u) << answer;
    EXPECT_EQ(body[0]["key"], "default");
    EXPECT_EQ(body[0]["isDefault"], true);
}

TEST_F(RuntimeAgentServerTests, StartWiresCaptureAndTheMediaListenerHandsViewersToTheDefaultSession) {
    auto seeded = std::make_shared<test::FakeMediaStreamEngine>();
    std::promise<void> attached;
    seeded->onAttached = [&attached] { attached.set_value(); };
    std::vector<std::string> permissions;
    auto router = onActor([&] {
        auto made = std::make_shared<AmbervaleMediaSessionRouter>(
            actor.executor(), clock, [] { return std::make_shared<test::FakeMediaStreamEngine>(); });
        media().setMediaRouter(made, seeded);
        host->setOnCapturePermissionChange([&permissions](bool granted, const std::string& message) {
            permissions.push_back((granted ? "granted " : "denied ") + message);
        });
        return made;
    });
    start();
    EXPECT_TRUE(onActor([&] {
        return seeded->sessionLabel == "default" && seeded->capturing && router->defaultKey() == "default" &&
               router->defaultIsFallback();
    }));
    onActor([&] { seeded->onPermissionChange(false, "no display"); });
    EXPECT_EQ(permissions, std::vector<std::string>{"denied no display"});

    // The media port serves only an address that passed the PIN.
    test::LoopbackClient proof(agentPort());
    proof.sendRequest(test::makeRequest("ping", "proof", nullptr, kServerPIN));
    ASSERT_EQ(proof.readReply().value("result", ""), "pong");
    test::LoopbackClient viewer(onActor([&] { return *media().boundMediaPort(); }));
    ASSERT_EQ(attached.get_future().wait_for(60s), std::future_status::ready);
    onActor([&] { seeded->targetRequest(seeded->viewers.front(), "bogus"); });
    const Json refusal = viewer.readReply();
    EXPECT_EQ(refusal["code"], "unknown-target");
    EXPECT_EQ(onActor([&] { return seeded->viewerCount(); }), 1u) << "a viewer never moved keeps its session";

    onActor([&] { host->stop(); });
    EXPECT_FALSE(onActor([&] { return seeded->capturing; }));
    EXPECT_EQ(onActor([&] { return router->sessionCount(); }), 0u);
    const std::string log = test::flushedLog();
    EXPECT_NE(log.find("[media] media listener + capture started preferred=nil"), std::string::npos);
    EXPECT_NE(log.find("[media] media refusal unknown-target on :0: streamTarget: no capture session for \"bogus\""),
              std::string::npos);
}

TEST_F(RuntimeAgentServerTests, ARememberedSimulatorIsFocusedAgainAtTheNextStart) {
    auto seeded = std::make_shared<test::FakeMediaStreamEngine>();
    onActor([&] {
        media().setMediaRouter(std::make_shared<AmbervaleMediaSessionRouter>(
                                   actor.executor(), clock,
                                   [] { return std::make_shared<test::FakeMediaStreamEngine>(); }),
                               seeded);
        media().lastFocusedDeviceName = "iPad Air";
        media().lastFocusedDeviceUDID = "5A1D0C4E-0000-4000-8000-00000000000D";
    });
    start();
    EXPECT_EQ(onActor([&] { return seeded->focused; }),
              std::vector<std::string>{"iPad Air/5A1D0C4E-0000-4000-8000-00000000000D"});
    EXPECT_NE(test::flushedLog().find("[media] media listener + capture started preferred=iPad Air"),
              std::string::npos);
}

TEST_F(RuntimeAgentServerTests, StopClosesEveryListenerAndConnectionAndLeavesPresence) {
    start();
    const auto [agent, mediaPort, http, inputPort] = onActor([&] {
        return std::tuple{*server().boundPort(), *media().boundMediaPort(), *media().boundMediaHTTPPort(),
                          *input().boundInputPort()};
    });
    test::LoopbackClient client(agent);
    ASSERT_TRUE(waitForPresenceCount(1));
    onActor([&] { host->stop(); });
    EXPECT_EQ(client.readUntilClosed(), "");
    EXPECT_EQ(onActor([&] { return presence->clients.value().size(); }), 0u);
    EXPECT_FALSE(onActor([&] { return server().isListening.value(); }));
    for (auto port : {agent, mediaPort, http, inputPort}) EXPECT_TRUE(test::connectionRefused(port)) << port;
    EXPECT_FALSE(onActor([&] { return input().deviceCatalog().isLooping(); }));
    EXPECT_NE(test::flushedLog().find("agent stop (connections=1)"), std::string::npos);
}

TEST_F(RuntimeAgentServerTests, ATakenAgentPortFailsStartBeforeAnyOtherListener) {
    test::TakenPort taken;
    onActor([&] { host->setPort(taken.port()); });
    EXPECT_THROW(start(), Error);
    onActor([&] {
        EXPECT_EQ(server().lastError.value(), std::optional<std::string>("Address already in use"));
        EXPECT_FALSE(server().isListening.value());
        EXPECT_FALSE(media().boundMediaPort());
        EXPECT_FALSE(input().inputServer());
    });
    EXPECT_EQ(unexpectedStops, 0);
    const std::string log = test::flushedLog();
    EXPECT_NE(log.find("[crash] agent listener failed: Address already in use"), std::string::npos);
    EXPECT_NE(log.find("[agent] agent listener failed: Address already in use"), std::string::npos);
}

TEST_F(RuntimeAgentServerTests, ATakenMediaPortFailsStartWhileTheAgentListenerStaysUntilStop) {
    test::TakenPort taken;
    onActor([&] { host->setMediaPort(taken.port()); });
    EXPECT_THROW(start(), Error);
    const auto agent = agentPort();
    {
        test::LoopbackClient client(agent);
        client.sendRequest(test::makeRequest("ping", "still-here"));
        EXPECT_EQ(client.readReply()["result"], "pong");
    }
    onActor([&] { host->stop(); });
    EXPECT_TRUE(test::connectionRefused(agent));
}

TEST_F(RuntimeAgentServerTests, TakenBridgeAndInputPortsAreLoggedAndStartGoesOn) {
    test::TakenPort http, inputPort;
    onActor([&] {
        host->setMediaHTTPPort(http.port());
        host->setInputPort(inputPort.port());
    });
    EXPECT_NO_THROW(start());
    onActor([&] {
        EXPECT_TRUE(server().boundPort());
        EXPECT_TRUE(media().boundMediaPort());
        EXPECT_FALSE(media().boundMediaHTTPPort());
        EXPECT_FALSE(input().boundInputPort());
        EXPECT_TRUE(input().inputServer()) << "relayed viewer input still has somewhere to go";
        EXPECT_EQ(input().advertisedInputPort(), inputPort.port());
    });
    const std::string log = test::flushedLog();
    EXPECT_NE(log.find("[media] media http not started on :" + std::to_string(http.port()) +
                       ": Address already in use"),
              std::string::npos);
    EXPECT_NE(log.find("[input] input channel not started on :" + std::to_string(inputPort.port()) +
                       ": Address already in use"),
              std::string::npos);
}

}  // namespace
}  // namespace velto
