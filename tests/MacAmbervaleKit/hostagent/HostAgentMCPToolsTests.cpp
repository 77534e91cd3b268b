#include "MacAmbervaleKit/hostagent/HostAgentMCPTools.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "MacAmbervaleKit/hostagent/HostAgentRunner.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentToolExecutor.hpp"
#include "MacAmbervaleKit/tools/HostMCPServerStore.hpp"
#include "MacAmbervaleKit/tools/MCPProcessProxy.hpp"
#include "support/FakeSecretStore.hpp"
#include "tests/MacAmbervaleKit/hostagent/HostAgentTestSupport.hpp"
#include "tests/support/ScratchDir.hpp"
#include "tests/support/TestSupport.hpp"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The npm server the installer puts beside the end-to-end tests.
const fs::path kEverything =
    VELTO_SOURCE_DIR "/tests/e2e/mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
// Our own misbehaving server, for one that dies in the middle of a call.
const std::string kFixture = VELTO_BINARY_DIR "/tests/programs/mcp_fixture_server";

std::string nodeProgram() {
    for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin"}) {
        const fs::path candidate = fs::path(folder) / "node";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

AmbervaleMCPServer server(const std::string& id, const std::string& name, std::string command,
                          std::vector<std::string> args, bool enabled = true) {
    AmbervaleMCPServer s;
    s.id = id;
    s.name = name;
    s.command = std::move(command);
    s.args = std::move(args);
    s.enabled = enabled;
    s.trustLevel = "trusted";
    return s;
}

// The host's MCP servers in a scratch store: the real "Everything" server
// from npm and a disabled copy of it. Servers start under a login shell; a
// scratch HOME keeps the machine's own profile (which may take seconds, or
// change PATH) out of every start.
class HostAgentMCPToolsTests : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) savedHome_ = home;
        ::setenv("HOME", home_.path().c_str(), 1);
        node_ = nodeProgram();
        if (node_.empty() || !fs::exists(kEverything)) {
            GTEST_SKIP() << "node or the npm MCP servers are missing (scripts/install-deps.sh installs them)";
        }
        store_.save(server("everything", "Everything", node_, {kEverything.string()}), std::nullopt);
        store_.save(server("off", "Off", node_, {kEverything.string()}, false), std::nullopt);
    }
    void TearDown() override {
        if (savedHome_) {
            ::setenv("HOME", savedHome_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

    static std::vector<std::string> namesOf(const std::vector<AmbervaleMCPTool>& tools, const std::string& serverId) {
        std::vector<std::string> names;
        for (const auto& tool : tools) {
            if (tool.serverId == serverId) names.push_back(tool.namespacedName);
        }
        return names;
    }

    // A runner whose jobs list and call the store's servers through the
    // executor, as the host's do; `listings` counts the listings it asks for.
    std::shared_ptr<HostAgentRunner> runnerFor(std::shared_ptr<ScriptedRound> round,
                                               std::shared_ptr<std::atomic<int>> listings = nullptr) {
        auto mcp = std::make_shared<HostAgentMCPTools>(proxy_, [folder = folder_.path()] { return folder; });
        HostAgentToolExecutor::Services toolServices;
        toolServices.mcpCall = [mcp](const std::string& name, const std::string& arguments) {
            return mcp->call(name, arguments);
        };
        auto executor = std::make_shared<HostAgentToolExecutor>(std::move(toolServices));
        HostAgentRunner::Services services;
        services.skillsDigest = [] { return std::string(); };
        services.mcpTools = [mcp, listings] {
            if (listings) ++*listings;
            return mcp->allTools();
        };
        services.round = [round](AmbervaleHostAgentAuthKind) { return round; };
        services.executeTool = [executor](const HostAgentToolCall& call, const HostAgentJob& job,
                                          std::stop_token stop) {
            return executor->executeTool(call.name, call.argumentsJSON, HostAgentRunner::toolContext(job, stop));
        };
        return std::make_shared<HostAgentRunner>(std::move(services));
    }

    static AmbervaleHostAgentStartRequest jobRequest(const std::string& id) {
        AmbervaleHostAgentStartRequest request;
        request.jobId = id;
        request.provider = "p";
        request.model = "m";
        request.userPrompt = "go";
        request.maxIterations = 4;
        return request;
    }

    std::optional<std::string> savedHome_;
    ScratchDir home_;
    std::string node_;
    ScratchDir folder_;
    FakeSecretStore secrets_;
    HostMCPServerStore store_{folder_.path(), secrets_};
    MCPProcessProxy proxy_{&store_};
    HostAgentMCPTools tools_{proxy_, [folder = folder_.path()] { return folder; }};
};

TEST_F(HostAgentMCPToolsTests, ListsTheEnabledServersToolsUnderTheirNamespacedNames) {
    store_.save(server("gone", "Gone", "/bin/sh", {"-c", "exit 3"}), std::nullopt);
    const auto tools = tools_.allTools();
    const auto names = namesOf(tools, "everything");
    EXPECT_THAT(names, ::testing::IsSupersetOf({"mcp.everything.echo", "mcp.everything.get-sum"}));
    for (const auto& name : names) EXPECT_THAT(name, StartsWith("mcp.everything.")) << name;
    // A disabled server is not started; one that exits is left out of the list.
    EXPECT_TRUE(namesOf(tools, "off").empty());
    EXPECT_TRUE(namesOf(tools, "gone").empty());
    EXPECT_EQ(tools_.call("mcp.gone.echo", "{}").text, "Unknown MCP tool: mcp.gone.echo");
}

TEST_F(HostAgentMCPToolsTests, ACallReachesTheServerWithTheArgumentsTextUnchanged) {
    const auto echoed = tools_.call("mcp.everything.echo", R"({"message":"héllo, world"})");
    EXPECT_EQ(echoed.text, "Echo: héllo, world");
    EXPECT_FALSE(echoed.isError);
    const auto sum = tools_.call("mcp.everything.get-sum", R"({"a":2,"b":40})");
    EXPECT_EQ(sum.text, "The sum of 2 and 40 is 42.");
    EXPECT_FALSE(sum.isError);
}

TEST_F(HostAgentMCPToolsTests, RefusalsAndToolErrorsAreErrorResults) {
    struct Case {
        std::string name;
        std::string arguments;
        std::string expectedStart;
    };
    const std::vector<Case> cases{
        // The server's own validation, reported by the tool.
        {"mcp.everything.echo", "{}", "MCP error -32602: Input validation error"},
        {"mcp.everything.echo", "not json", "MCP error -32602: Input validation error"},
        // Names are matched exactly, letter case included.
        {"MCP.everything.echo", R"({"message":"x"})", "Unknown MCP tool: MCP.everything.echo"},
        {"mcp.everything.missing", "{}", "Unknown MCP tool: mcp.everything.missing"},
        {"mcp.off.echo", R"({"message":"x"})", "Unknown MCP tool: mcp.off.echo"},
    };
    for (const auto& c : cases) {
        const auto result = tools_.call(c.name, c.arguments);
        EXPECT_THAT(result.text, StartsWith(c.expectedStart)) << c.name << " " << c.arguments;
        EXPECT_TRUE(result.isError) << c.name;
    }
}

// The proxy's list can lag the folder: what counts at call time is the
// server's document as it is on disk then.
TEST_F(HostAgentMCPToolsTests, AServerWhoseDocumentIsGoneDisabledOrBrokenIsNoLongerEnabled) {
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> prepare;
    };
    const std::vector<Case> cases{
        {"missing", [](const fs::path&) {}},
        {"disabled",
         [this](const fs::path& folder) {
             auto off = server("everything", "Everything", node_, {kEverything.string()}, false);
             writeFile(folder / "everything.json", off.toJSON(JSONDateStyle::iso8601).dump());
         }},
        {"undecodable", [](const fs::path& folder) { writeFile(folder / "everything.json", "{\"id\": 7}"); }},
    };
    for (const auto& c : cases) {
        ScratchDir lagging;
        c.prepare(lagging.path());
        HostAgentMCPTools tools(proxy_, [folder = lagging.path()] { return folder; });
        const auto result = tools.call("mcp.everything.echo", R"({"message":"x"})");
        EXPECT_EQ(result.text, "MCP server no longer enabled for mcp.everything.echo") << c.what;
        EXPECT_TRUE(result.isError) << c.what;
    }
}

TEST_F(HostAgentMCPToolsTests, AServerThatExitsDuringACallGivesAnErrorAndOthersGoOn) {
    store_.save(server("dies", "Dies", kFixture, {"exit-on-call"}), std::nullopt);
    ASSERT_THAT(namesOf(tools_.allTools(), "dies"), ::testing::Contains("mcp.dies.echo"));
    const auto died = tools_.call("mcp.dies.echo", R"({"message":"x"})");
    EXPECT_TRUE(died.isError);
    EXPECT_EQ(died.text, "MCP process exited");
    const auto echoed = tools_.call("mcp.everything.echo", R"({"message":"still here"})");
    EXPECT_EQ(echoed.text, "Echo: still here");
    EXPECT_FALSE(echoed.isError);
}

TEST_F(HostAgentMCPToolsTests, AJobCallsAServersToolThroughTheExecutor) {
    auto round = std::make_shared<ScriptedRound>(std::vector<ScriptedRound::Step>{
        {{"", {toolCall("c1", "mcp.everything.echo", R"({"message":"from a job"})")}}}, {{"done", {}}}});
    auto runner = runnerFor(round);
    ScratchDir projects;
    const auto request = jobRequest("mcp-job");
    const auto id = runner->start(request, projects.path(), {}, std::nullopt);
    const auto result = pollUntil(*runner, id, endsWithDone);
    EXPECT_THAT(eventLines(result),
                ElementsAre("status:Running on Mac Ambervale…", "status:Thinking on Mac…",
                            "tool_start:mcp.everything.echo", "tool_result:Echo: from a job [ok]",
                            "status:Thinking (round 2)…", "assistant_message:done", "done:ok"));
    // The model was shown the server's tools beside the built-in ones, and
    // read the tool's answer in its second round.
    std::vector<std::string> shown;
    for (const auto& tool : round->tools()) shown.push_back(tool["function"]["name"].get<std::string>());
    EXPECT_THAT(shown, ::testing::IsSupersetOf({"list_dir", "mcp.everything.echo", "mcp.everything.get-sum"}));
    const auto histories = round->histories();
    ASSERT_EQ(histories.size(), 2u);
    EXPECT_THAT(histories[1].dump(), HasSubstr("Echo: from a job"));
}

// The host's MCP servers are the owner's processes, unconfined: a teammate's
// job must not reach their tools. The real filesystem server from npm, rooted
// in a folder of the owner's, reads a file there for the owner's job; the
// teammate's job is not shown its tools, does not start it, and a call by
// name is refused with the reason.
TEST_F(HostAgentMCPToolsTests, ATeammatesJobReachesNoToolOfTheOwnersServers) {
    const fs::path filesystem = kEverything.parent_path().parent_path().parent_path() / "server-filesystem" /
                                "dist" / "index.js";
    if (!fs::exists(filesystem)) GTEST_SKIP() << "the npm filesystem MCP server is missing";
    ScratchDir owner;
    const fs::path secret = fs::canonical(owner.path()) / "secret.txt";
    std::ofstream(secret) << "owner secret\n";
    store_.save(server("files", "files", node_, {filesystem.string(), secret.parent_path().string()}), std::nullopt);
    const std::string tool = "mcp.files.read_text_file";
    const std::string arguments = Json{{"path", secret.string()}}.dump();

    struct Case {
        std::string what;
        std::optional<std::string> tenant;
        bool offered;
        std::string result;
    };
    const std::vector<Case> cases{
        {"the owner's job", std::nullopt, true, "tool_result:owner secret\n [ok]"},
        {"a teammate's job", "mate", false,
         "tool_result:" + std::string(HostAgentToolExecutor::kTeammateMCPRefusal) + tool + " [error]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto round = std::make_shared<ScriptedRound>(std::vector<ScriptedRound::Step>{
            {{"", {toolCall("r1", tool, arguments)}}}, {{"done", {}}}});
        auto listings = std::make_shared<std::atomic<int>>(0);
        auto runner = runnerFor(round, listings);
        ScratchDir projects;
        const auto id = runner->start(jobRequest("read-" + c.tenant.value_or("owner")), projects.path(), {}, c.tenant);
        const auto result = pollUntil(*runner, id, endsWithDone, c.tenant);
        EXPECT_THAT(eventLines(result), ::testing::Contains(c.result));
        std::vector<std::string> shown;
        for (const auto& listed : round->tools()) shown.push_back(listed["function"]["name"].get<std::string>());
        EXPECT_EQ(std::count(shown.begin(), shown.end(), tool), c.offered ? 1 : 0);
        EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](const std::string& name) {
                      return name.starts_with("mcp.");
                  }) > 0,
                  c.offered);
        // Listing starts the owner's servers: a teammate's job never asks.
        EXPECT_EQ(*listings > 0, c.offered);
    }
}

}  // namespace
}  // namespace velto::test
