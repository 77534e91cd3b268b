#include "MacAmbervaleKit/agent/AmbervaleAgentHostAgentMethods.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentRunner.hpp"
#include "MacAmbervaleKit/hostagent/UnavailableHostAgentRound.hpp"
#include "protocol/wire/Error.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using Result = boost::asio::awaitable<AmbervaleJSON>;
using Object = AmbervaleJSON::Object;

const std::string kPIN = "730194";

class AmbervaleAgentHostAgentMethodsTests : public ::testing::Test {
protected:
    void SetUp() override {
        AmbervaleFileLogger::setLogsFolderForTesting(logs.path());
        std::filesystem::create_directories(projects.path() / "app");
        HostAgentRunner::Services services;
        services.round = [](AmbervaleHostAgentAuthKind kind) { return std::make_shared<UnavailableHostAgentRound>(kind); };
        runner = std::make_shared<HostAgentRunner>(std::move(services));
        actor.start();
        actor.call([&] {
            server = std::make_shared<AmbervaleAgentServer>(actor, projects.path(), 0);
            server->setVerifyPairingPIN([](const std::string& candidate) { return candidate == kPIN; });
            AmbervaleAgentHostAgentMethods::route(*server, [runner = runner]() -> HostAgentRunner& { return *runner; });
        });
    }
    void TearDown() override {
        actor.call([&] { server.reset(); });
        actor.stop();
    }

    AmbervaleJSON call(const std::string& method, std::optional<Object> params) {
        AmbervaleRPCRequest request("1", method, std::move(params), kPIN);
        return actor.run([&]() -> Result { co_return co_await server->dispatcher().dispatch(request, 1); });
    }
    std::string failure(const std::string& method, std::optional<Object> params) {
        try {
            call(method, std::move(params));
            return "no error";
        } catch (const Error& error) {
            return error.message();
        }
    }
    static Object startParams(const std::string& relative) {
        return Object{{"jobId", AmbervaleJSON("J1")},        {"workspaceRelative", AmbervaleJSON(relative)},
                      {"provider", AmbervaleJSON("p")},       {"model", AmbervaleJSON("m")},
                      {"authKind", AmbervaleJSON("apiKey")},  {"credential", AmbervaleJSON("sk-very-secret")},
                      {"systemPrompt", AmbervaleJSON("")},    {"userPrompt", AmbervaleJSON("hi")},
                      {"maxIterations", AmbervaleJSON(2)},    {"githubToken", AmbervaleJSON("ghp_secret")}};
    }

    test::TempDir logs;
    test::TempDir projects;
    std::shared_ptr<HostAgentRunner> runner;
    MainActor actor;
    std::shared_ptr<AmbervaleAgentServer> server;
};

TEST_F(AmbervaleAgentHostAgentMethodsTests, RefusesMissingParamsKeysAndClimbingWorkspaces) {
    EXPECT_EQ(failure("agent.hostStart", std::nullopt), "agent.hostStart requires params");
    Object missingKey = startParams("app");
    missingKey.erase("userPrompt");
    EXPECT_NE(failure("agent.hostStart", missingKey), "no error");
    EXPECT_EQ(failure("agent.hostStart", startParams("../..")), "Workspace not found under Projects: ../..");
    EXPECT_EQ(failure("agent.hostPoll", Object{}), "agent.hostPoll requires params.jobId");
    EXPECT_EQ(failure("agent.hostCancel", Object{{"jobId", AmbervaleJSON("")}}), "agent.hostCancel requires params.jobId");
}

TEST_F(AmbervaleAgentHostAgentMethodsTests, AJobIsStartedPolledToItsEndAndCancelled) {
    const auto started = call("agent.hostStart", startParams("app")).toJSON();
    EXPECT_EQ(started, (Json{{"jobId", "J1"}, {"ok", true}}));
    Json polled;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        polled = call("agent.hostPoll", Object{{"jobId", AmbervaleJSON("J1")}, {"afterIndex", AmbervaleJSON("1")}})
                     .toJSON();
        if (polled["done"] == true) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(polled["error"], "apiKey is not available on this host yet");
    EXPECT_EQ(polled["events"][0]["index"], 1);
    EXPECT_EQ(call("agent.hostCancel", Object{{"jobId", AmbervaleJSON("J1")}}).toJSON(),
              (Json{{"ok", true}, {"jobId", "J1"}}));
    EXPECT_EQ(call("agent.hostCancel", Object{{"jobId", AmbervaleJSON("nope")}}).toJSON(),
              (Json{{"ok", false}, {"jobId", "nope"}}));
    AmbervaleFileLogger::logLineSync("read mark", "test");
    const std::string log = AmbervaleFileLogger::logTail(1 << 20);
    EXPECT_NE(log.find("hostAgent start id=J1 provider=p model=m ws=app"), std::string::npos) << log;
    EXPECT_EQ(log.find("sk-very-secret"), std::string::npos);
    EXPECT_EQ(log.find("ghp_secret"), std::string::npos);
}

}  // namespace
}  // namespace velto
