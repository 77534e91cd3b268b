#include "MacAmbervaleKit/agent/AmbervaleAgentPortMethods.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/ListenerProcesses.hpp"
#include "AgentTestSupport.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"
#include "MacAmbervaleKit/isolation/DisarmedTeamIsolation.hpp"
#include "MacAmbervaleKit/media/AmbervaleMediaService.hpp"
#include "MacAmbervaleKit/runtime/RuntimeAgentServer.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

const std::string kPortPIN = "583920";

class AmbervaleAgentPortMethodsTests : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::hasListenerTools()) GTEST_SKIP() << "needs /usr/bin/python3, lsof and ss";
        AmbervaleFileLogger::setLogsFolderForTesting(logs.path());
        actor.start();
        // The host's listeners as the runtime wires them: the methods protect
        // the ports beside the agent port too.
        actor.call([&] {
            host = std::make_unique<RuntimeAgentServer>(actor, projects.path(), 0, "127.0.0.1", nullptr,
                                                        std::make_shared<DisarmedTeamIsolation>());
            server = &host->server();
            test::listenOnLoopback(*host, kPortPIN);
            host->start();
        });
        agentPort = actor.call([&] { return server->boundPort().value(); });
        mediaPort = actor.call([&] { return host->media().boundMediaPort().value(); });
    }

    void TearDown() override {
        if (!actor.isRunning()) return;
        actor.call([&] {
            host->stop();
            host.reset();
        });
        actor.stop();
    }

    // The reply to one request on a connection of its own.
    Json ask(const std::string& method, const Json& params = nullptr, const Json& pin = nullptr) {
        test::LoopbackClient client(agentPort);
        client.sendRequest(test::makeRequest(method, "r", params, pin));
        return client.readReply();
    }

    test::TempDir logs;
    test::TempDir projects;
    MainActor actor;
    std::unique_ptr<RuntimeAgentServer> host;
    AmbervaleAgentServer* server = nullptr;
    std::uint16_t agentPort = 0;
    std::uint16_t mediaPort = 0;
};

TEST_F(AmbervaleAgentPortMethodsTests, ListingNeedsNoPINAndShowsTheListenerSsShows) {
    test::HTTPServerChild http;
    const auto reply = ask("ports.list");
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    const Json& ports = reply["result"];
    ASSERT_TRUE(ports.is_array());
    EXPECT_LE(ports.size(), std::size_t(AmbervaleAgentPortMethods::kListLimit));
    // With more than 80 listeners on this machine the server might not be
    // among them; a test machine has far fewer.
    auto entry = std::find_if(ports.begin(), ports.end(), [&](const Json& p) { return p["port"] == http.port(); });
    ASSERT_NE(entry, ports.end()) << ports.dump();
    EXPECT_EQ((*entry)["pid"], test::ssListenerPID(http.port()).value());
    EXPECT_EQ((*entry)["pid"], http.pid());
    EXPECT_EQ((*entry)["command"], "127.0.0.1:" + std::to_string(http.port()) + " (LISTEN)");
    EXPECT_TRUE((*entry)["process"].is_string());
}

TEST_F(AmbervaleAgentPortMethodsTests, StoppingNeedsThePINThenStopsTheServer) {
    test::HTTPServerChild http;
    const Json withoutPIN = ask("ports.kill", {{"port", http.port()}});
    EXPECT_EQ(withoutPIN["error"]["message"], AmbervaleLanAuth::credentialRequiredMessage);
    EXPECT_TRUE(http.child().isRunning());

    // A port as a decimal string counts like the number.
    const Json stopped = ask("ports.kill", {{"port", std::to_string(http.port())}}, kPortPIN);
    EXPECT_EQ(stopped["result"], (Json{{"ok", true}, {"port", http.port()}, {"pid", http.pid()}})) << stopped.dump();
    EXPECT_TRUE(test::endsWithin(http.pid(), 30s));
    EXPECT_FALSE(test::ssListenerPID(http.port()).has_value());
}

TEST_F(AmbervaleAgentPortMethodsTests, RefusalsReachTheClient) {
    test::SpawnedChild sleeper({"/bin/sleep", "600"});
    const int unheld = test::unheldPort();
    // A port this very process holds outside the server's own.
    test::HTTPServerChild http;
    const std::string privileged = " (< 1024).";
    const std::vector<std::pair<Json, std::string>> cases{
        {Json::object(), "ports.kill requires params.port"},
        {{{"port", "abc"}}, "ports.kill requires params.port"},
        {{{"port", nullptr}}, "ports.kill requires params.port"},
        {{{"port", 80}}, "Refusing to stop privileged port 80" + privileged},
        {{{"port", 70000}}, "Refusing to stop privileged port 70000" + privileged},
        {{{"port", 0}}, "Refusing to stop privileged port 0" + privileged},
        {{{"port", -3000}}, "Refusing to stop privileged port -3000" + privileged},
        {{{"port", 2222}}, "Refusing to stop Ambervale service port 2222."},
        {{{"port", agentPort}}, "Refusing to stop Ambervale service port " + std::to_string(agentPort) + "."},
        {{{"port", mediaPort}}, "Refusing to stop Ambervale service port " + std::to_string(mediaPort) + "."},
        {{{"port", unheld}, {"pid", sleeper.pid()}},
         "No process is listening on port " + std::to_string(unheld) + "."},
    };
    for (const auto& [params, message] : cases) {
        const Json reply = ask("ports.kill", params, kPortPIN);
        EXPECT_EQ(reply["error"]["message"], message) << params.dump();
        EXPECT_EQ(reply["error"]["code"], -32000) << params.dump();
    }
    EXPECT_TRUE(sleeper.isRunning()) << "the named sleep was signalled";
    EXPECT_TRUE(http.child().isRunning());
    EXPECT_EQ(test::flushedLog().find("ports.kill :"), std::string::npos) << "a refused stop sent a signal";
}

TEST_F(AmbervaleAgentPortMethodsTests, AStopRunsOffTheMainActorAndKeepsItsConnectionsOrder) {
    test::SpawnedChild stubborn(test::termIgnoringListener());
    const int port = std::stoi(stubborn.readLine());
    test::LoopbackClient stopping(agentPort);
    stopping.send(test::framed(test::makeRequest("ports.kill", "kill", {{"port", port}}, kPortPIN).dump()) +
                  test::framed(test::makeRequest("ping", "after-kill").dump()));
    // The stop waits at least a second for SIGTERM to work; meanwhile other
    // connections are served.
    const std::string sigterm = "ports.kill :" + std::to_string(port) + " pid=" + std::to_string(stubborn.pid());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (test::flushedLog().find(sigterm + " SIGTERM") == std::string::npos) {
        ASSERT_TRUE(stubborn.isRunning());
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no SIGTERM was logged";
        std::this_thread::yield();
    }
    EXPECT_EQ(ask("ping")["result"], "pong");
    EXPECT_EQ(test::flushedLog().find(sigterm + " SIGKILL"), std::string::npos)
        << "the ping waited for the stop";

    const Json first = stopping.readReply();
    const Json second = stopping.readReply();
    EXPECT_EQ(first["id"], "kill");
    EXPECT_EQ(first["result"], (Json{{"ok", true}, {"port", port}, {"pid", stubborn.pid()}})) << first.dump();
    EXPECT_EQ(second["id"], "after-kill");
    const int status = stubborn.reap();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(AmbervaleAgentPortMethodsTests, TheProtectedPortsAreEveryPortTheServerUses) {
    const auto ports =
        actor.call([&] { return AmbervaleAgentPortMethods::protectedPorts(server->methodContext().ports()); });
    EXPECT_TRUE(ports.contains(agentPort));
    EXPECT_TRUE(ports.contains(mediaPort));
    EXPECT_FALSE(ports.contains(0));
    const auto configured = actor.call([&] {
        host->stop();
        host->setPort(27821);
        host->setMediaPort(41000);
        host->setInputPort(41001);
        host->setMediaHTTPPort(41002);
        host->setSSHPort(41003);
        return AmbervaleAgentPortMethods::protectedPorts(server->methodContext().ports());
    });
    EXPECT_EQ(configured, (std::set<int>{27821, 41000, 41001, 41002, 41003}));
}

}  // namespace
}  // namespace velto
