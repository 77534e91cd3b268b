#include "MacAmbervaleKit/agent/AmbervaleAgentMCPMethods.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/tools/HostMCPServerStore.hpp"
#include "MacAmbervaleKit/tools/MCPProcessProxy.hpp"
#include "support/FakeSecretStore.hpp"
#include "protocol/wire/Error.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using Result = boost::asio::awaitable<AmbervaleJSON>;
using Object = AmbervaleJSON::Object;

const std::string kMCPPIN = "730194";
const std::string kFixture = VELTO_BINARY_DIR "/tests/programs/mcp_fixture_server";

AmbervaleJSON serverRecord(const std::string& id, bool enabled) {
    return AmbervaleJSON::fromJSON(Json{{"id", id},
                                        {"name", "Fixture"},
                                        {"command", kFixture},
                                        {"args", Json::array({"normal"})},
                                        {"envKeys", Json::array()},
                                        {"enabled", enabled},
                                        {"trustLevel", "trusted"},
                                        {"updatedAt", "2020-01-01T00:00:00Z"}});
}

class AmbervaleAgentMCPMethodsTests : public ::testing::Test {
protected:
    void SetUp() override {
        AmbervaleFileLogger::setLogsFolderForTesting(logs.path());
        // The fixture starts in a login shell in HOME: keep the user's profile out.
        if (const char* old = std::getenv("HOME")) savedHome = old;
        ::setenv("HOME", home.path().c_str(), 1);
        actor.start();
        actor.call([&] {
            server = std::make_shared<AmbervaleAgentServer>(actor, home.path(), 0);
            server->setVerifyPairingPIN([](const std::string& candidate) { return candidate == kMCPPIN; });
            server->methodServices.mcpStore = &store;
            server->methodServices.mcpProxy = &proxy;
        });
    }
    void TearDown() override {
        actor.call([&] { server.reset(); });
        actor.stop();
        if (savedHome) ::setenv("HOME", savedHome->c_str(), 1);
    }

    AmbervaleJSON call(const std::string& method, const Object& params = Object{}) {
        AmbervaleRPCRequest request("1", method, params, kMCPPIN);
        return actor.run([&]() -> Result { co_return co_await server->dispatcher().dispatch(request, 1); });
    }
    std::string failure(const std::string& method, const Object& params = Object{}) {
        try {
            call(method, params);
            return "no error";
        } catch (const Error& error) {
            return error.message();
        }
    }

    test::TempDir logs;
    test::TempDir home;
    test::TempDir folder;
    std::optional<std::string> savedHome;
    FakeSecretStore secrets;
    HostMCPServerStore store{folder.path(), secrets};
    MCPProcessProxy proxy{&store};
    MainActor actor;
    std::shared_ptr<AmbervaleAgentServer> server;
};

TEST_F(AmbervaleAgentMCPMethodsTests, MissingParametersAndUnknownOrDisabledServersAreRefused) {
    call("mcp.save", {{"server", serverRecord("off", false)}});
    struct Case {
        const char* method;
        Object params;
        const char* text;
    };
    for (const auto& c : {Case{"mcp.save", {}, "mcp.save requires params.server"},
                          Case{"mcp.delete", {{"id", AmbervaleJSON("")}}, "mcp.delete requires params.id"},
                          Case{"mcp.call", {{"serverId", AmbervaleJSON("off")}},
                               "mcp.call requires params.serverId and params.tool"},
                          Case{"mcp.call", {{"serverId", AmbervaleJSON("off")}, {"tool", AmbervaleJSON("echo")}},
                               "MCP server not found or disabled: off"},
                          Case{"mcp.call", {{"id", AmbervaleJSON("none")}, {"name", AmbervaleJSON("echo")}},
                               "MCP server not found or disabled: none"}}) {
        EXPECT_EQ(failure(c.method, c.params), c.text) << c.method;
    }
}

TEST_F(AmbervaleAgentMCPMethodsTests, SaveSetsStringVariablesRemovesNullOnesAndIgnoresOtherTypes) {
    secrets.write(HostMCPServerStore::kSecretService, "s1|TOKEN", "old");
    secrets.write(HostMCPServerStore::kSecretService, "s1|N", "kept");
    const auto saved = call("mcp.save", {{"server", serverRecord("s1", true)},
                                         {"env", AmbervaleJSON(Object{{"BASE_URL", AmbervaleJSON("http://x")},
                                                                      {"TOKEN", AmbervaleJSON()},
                                                                      {"N", AmbervaleJSON(5)}})}});
    EXPECT_EQ(saved.toJSON()["envKeys"], Json::array({"BASE_URL", "N"}));
    EXPECT_EQ(secrets.read(HostMCPServerStore::kSecretService, "s1|N"), "kept");
    EXPECT_EQ(secrets.read(HostMCPServerStore::kSecretService, "s1|TOKEN"), std::nullopt);
}

TEST_F(AmbervaleAgentMCPMethodsTests, CallSendsArgumentsOrTheirTextAndListsNamespacedTools) {
    call("mcp.save", {{"server", serverRecord("s1", true)}});
    const auto byObject = call("mcp.call", {{"serverId", AmbervaleJSON("s1")},
                                            {"tool", AmbervaleJSON("echo")},
                                            {"arguments", AmbervaleJSON(Object{{"message", AmbervaleJSON("hi")}})}});
    EXPECT_EQ(byObject.toJSON(), (Json{{"ok", true}, {"text", "Echo: hi"}, {"isError", false}}));
    const auto byText = call("mcp.call", {{"id", AmbervaleJSON("s1")},
                                          {"name", AmbervaleJSON("echo")},
                                          {"argumentsJSON", AmbervaleJSON(R"({"message":"text"})")}});
    EXPECT_EQ(byText.toJSON()["text"], "Echo: text");
    const auto tools = call("mcp.tools").toJSON();
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0]["namespacedName"], "mcp.fixture.echo");
    EXPECT_EQ(call("mcp.delete", {{"id", AmbervaleJSON("s1")}}), AmbervaleJSON(true));
    EXPECT_EQ(call("mcp.list").toJSON(), Json::array());
}

}  // namespace
}  // namespace velto

namespace velto {
namespace {

// The fixture writes "pid <n>" to its standard error first, which the host
// logs; waits for that line within a bound.
std::optional<pid_t> loggedFixturePID() {
    const std::regex line(R"(mcp stderr \[Fixture\]: pid (\d+))");
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < giveUp) {
        AmbervaleFileLogger::logLineSync("look for the pid", "test");
        std::smatch found;
        const std::string text = test::readFile(AmbervaleFileLogger::logFileURL());
        if (std::regex_search(text, found, line)) return static_cast<pid_t>(std::stol(found[1].str()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

TEST_F(AmbervaleAgentMCPMethodsTests, ADeleteWhoseSecretStaysEndsTheRunningServerFirstAndNamesWhatStayed) {
    call("mcp.save", {{"server", serverRecord("s1", true)}, {"env", AmbervaleJSON(Object{{"TOKEN", AmbervaleJSON("t-1")}})}});
    const Object readToken{{"serverId", AmbervaleJSON("s1")},
                           {"tool", AmbervaleJSON("env")},
                           {"arguments", AmbervaleJSON(Object{{"name", AmbervaleJSON("TOKEN")}})}};
    ASSERT_EQ(call("mcp.call", readToken).toJSON()["text"], "t-1");
    const auto pid = loggedFixturePID();
    ASSERT_TRUE(pid);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    ASSERT_GE(pidfd, 0) << std::strerror(errno);

    secrets.setFailsRemovals(true);
    const std::string stayed = failure("mcp.delete", {{"id", AmbervaleJSON("s1")}});
    EXPECT_NE(stayed.find("Could not remove the value of TOKEN"), std::string::npos) << stayed;
    EXPECT_EQ(stayed.find("t-1"), std::string::npos) << stayed;
    EXPECT_EQ(secrets.read(HostMCPServerStore::kSecretService, "s1|TOKEN"), "t-1");
    // The server that held the value in its environment is gone all the same.
    pollfd ended{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 30000), 1);
    ::close(pidfd);
}

TEST_F(AmbervaleAgentMCPMethodsTests, ARunningServerDisabledInTheStoreIsRefusedAtTheNextCall) {
    call("mcp.save", {{"server", serverRecord("s1", true)}});
    const Object echo{{"serverId", AmbervaleJSON("s1")},
                      {"tool", AmbervaleJSON("echo")},
                      {"arguments", AmbervaleJSON(Object{{"message", AmbervaleJSON("hi")}})}};
    // The first call starts the server, the next ones find it running.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call("mcp.call", echo).toJSON()["text"], "Echo: hi");
    // As the window saves it: through the store, leaving the session running.
    auto disabled = AmbervaleMCPServer::fromJSON(serverRecord("s1", false).toJSON(), JSONDateStyle::iso8601);
    store.save(disabled, std::nullopt);
    EXPECT_EQ(failure("mcp.call", echo), "MCP server not found or disabled: s1");
}

}  // namespace
}  // namespace velto
