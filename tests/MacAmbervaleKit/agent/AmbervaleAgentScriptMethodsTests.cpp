#include "MacAmbervaleKit/agent/AmbervaleAgentScriptMethods.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "AgentTestSupport.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"
#include "MacAmbervaleKit/tools/AutomationsStore.hpp"
#include "MacAmbervaleKit/tools/HostSkillsStore.hpp"
#include "MacAmbervaleKit/tools/ScriptsStore.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "support/FakeTeamIsolation.hpp"
#include "support/ScratchDir.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

const std::string kScriptPIN = "583920";
const std::string kScriptTeammate = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

class AmbervaleAgentScriptMethodsTests : public ::testing::Test {
protected:
    void SetUp() override {
        AmbervaleFileLogger::setLogsFolderForTesting(logs.path());
        actor.start();
        actor.call([&] {
            server = std::make_shared<AmbervaleAgentServer>(actor, projects.path(), 0, isolation);
            test::listenOnLoopback(*server, kScriptPIN);
            server->start();
        });
        agentPort = actor.call([&] { return server->boundPort().value(); });
    }

    void TearDown() override {
        actor.call([&] {
            server->stop();
            server.reset();
        });
        actor.stop();
    }

    void script(const std::filesystem::path& path, const std::string& content) {
        std::filesystem::create_directories(path.parent_path());
        test::writeFile(path, content);
    }

    Json exec(const Json& params) {
        test::LoopbackClient client(agentPort);
        client.sendRequest(test::makeRequest("scripts.exec", "x", params, kScriptPIN));
        return client.readReply();
    }

    test::TempDir logs;
    test::ScratchDir projects;
    test::ScratchDir tenants;
    std::shared_ptr<test::FakeTeamIsolation> isolation = std::make_shared<test::FakeTeamIsolation>(tenants.path());
    MainActor actor;
    std::shared_ptr<AmbervaleAgentServer> server;
    std::uint16_t agentPort = 0;
};

TEST_F(AmbervaleAgentScriptMethodsTests, ParametersReachTheRunAndTheResultIsTheRunRecord) {
    script(projects.path() / "work" / "show.sh", "pwd -P; printf '%s|' \"$@\"; cat\n");
    std::filesystem::create_directories(projects.path() / "cwd");
    const Json reply = exec({{"path", "  work/show.sh \n"},
                             {"arguments", {"a b", 7, "c"}},
                             {"workingDirectory", "cwd"},
                             {"stdin", "in"},
                             {"timeoutSec", "30"}});
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    EXPECT_EQ(reply["result"], (Json{{"ok", true},
                                     {"id", "exec"},
                                     {"name", "exec"},
                                     {"exitCode", 0},
                                     {"stdout", (projects.path() / "cwd").string() + "\na b|c|in"},
                                     {"stderr", ""},
                                     {"timedOut", false},
                                     {"path", (projects.path() / "work" / "show.sh").string()}}));
    EXPECT_NE(test::flushedLog().find("name=exec path=" + (projects.path() / "work" / "show.sh").string() +
                                      " timeout=30s"),
              std::string::npos);
}

TEST_F(AmbervaleAgentScriptMethodsTests, TheTimeOutFallsBackToTimeoutSecondsAndTheNameLabelsTheRun) {
    script(projects.path() / "quick.sh", "exit 4\n");
    const Json reply = exec({{"path", "quick.sh"}, {"timeoutSec", true}, {"timeoutSeconds", 7}, {"name", "build"}});
    EXPECT_EQ(reply["result"]["name"], "build");
    EXPECT_EQ(reply["result"]["exitCode"], 4);
    EXPECT_EQ(reply["result"]["ok"], false);
    EXPECT_NE(test::flushedLog().find("name=build path=" + (projects.path() / "quick.sh").string() + " timeout=7s"),
              std::string::npos);
}

TEST_F(AmbervaleAgentScriptMethodsTests, RefusalsAndRunnerErrorsAreTheReply) {
    for (const Json& path : {Json("   "), Json(nullptr), Json(3)}) {
        const Json params = path.is_null() ? Json::object() : Json{{"path", path}};
        EXPECT_EQ(exec(params)["error"]["message"], "scripts.exec requires params.path") << params.dump();
    }
    const Json escape = exec({{"path", "/etc/hosts"}});
    EXPECT_TRUE(escape["error"]["message"].get<std::string>().starts_with("Script path is outside the jail: "))
        << escape.dump();
}

// A registered script is found by id, else by name, and runs with its own
// arguments; an empty id names nothing even when a name is given.
TEST_F(AmbervaleAgentScriptMethodsTests, ARegisteredScriptRunsByIdOrName) {
    test::ScratchDir stores;
    for (const char* folder : {"Automations", "Scripts", "Skills"}) std::filesystem::create_directories(stores.path() / folder);
    AutomationsStore automations(stores.path() / "Automations");
    ScriptsStore scripts(stores.path() / "Scripts");
    HostSkillsStore skills(stores.path() / "Skills");
    actor.call([&] { server->setToolStores(automations, scripts, skills); });
    script(projects.path() / "hello.sh", "printf 'hi %s' \"$1\"\n");
    AmbervaleMacScript registered;
    registered.id = "greet-1";
    registered.name = "Greet";
    registered.path = "hello.sh";
    registered.arguments = {"there"};
    scripts.save(registered, projects.path());

    auto run = [&](const Json& params) {
        test::LoopbackClient client(agentPort);
        client.sendRequest(test::makeRequest("scripts.run", "r", params, kScriptPIN));
        return client.readReply();
    };
    for (const Json& params : {Json{{"id", "greet-1"}}, Json{{"name", "Greet"}}, Json{{"id", 5}, {"name", "Greet"}}}) {
        const Json reply = run(params);
        ASSERT_TRUE(reply.contains("result")) << params.dump() << reply.dump();
        EXPECT_EQ(reply["result"]["stdout"], "hi there") << params.dump();
        EXPECT_EQ(reply["result"]["id"], "greet-1");
    }
    EXPECT_EQ(run({{"id", ""}, {"name", "Greet"}})["error"]["message"], "scripts.run requires params.id or params.name");
    EXPECT_EQ(run(Json::object())["error"]["message"], "scripts.run requires params.id or params.name");
    EXPECT_EQ(run({{"name", "nope"}})["error"]["message"], "Script not found: nope");
    actor.call([&] { server->stop(); });
}

TEST_F(AmbervaleAgentScriptMethodsTests, AnotherConnectionIsServedWhileAScriptRuns) {
    // The script cannot end before the test writes to its FIFO, so the pong
    // provably arrives while it runs.
    const auto fifo = projects.path() / "gate";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    script(projects.path() / "waits.sh", "read line < gate; echo \"$line\"\n");
    test::LoopbackClient running(agentPort);
    running.sendRequest(test::makeRequest("scripts.exec", "slow", {{"path", "waits.sh"}}, kScriptPIN));
    {
        test::LoopbackClient other(agentPort);
        other.sendRequest(test::makeRequest("ping", "p"));
        EXPECT_EQ(other.readReply()["result"], "pong");
    }
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "go\n", 3), 3);
    ::close(writer);
    const Json reply = running.readReply();
    EXPECT_EQ(reply["result"]["stdout"], "go\n") << reply.dump();
}

TEST_F(AmbervaleAgentScriptMethodsTests, ATeammateRunsInsideItsOwnRootsWithItsEnvironment) {
    isolation->setArmed(true);
    isolation->addTicket("t-member", {kScriptTeammate, "member"});
    const auto teammateProjects = isolation->projectsOf(kScriptTeammate);
    script(teammateProjects / "who.sh", "echo \"$VELTO_TENANT_ID\"\n");
    script(projects.path() / "owner.sh", "echo owner\n");

    test::LoopbackClient client(agentPort);
    client.sendRequest(test::makeRequest("session.hello", "h", {{"ticket", "t-member"}}));
    ASSERT_EQ(client.readReply()["result"]["ok"], true);
    client.sendRequest(test::makeRequest("scripts.exec", "own", {{"path", "who.sh"}}));
    const Json own = client.readReply();
    EXPECT_EQ(own["result"]["stdout"], kScriptTeammate + "\n") << own.dump();
    EXPECT_EQ(own["result"]["path"], (teammateProjects / "who.sh").string());
    client.sendRequest(
        test::makeRequest("scripts.exec", "owner", {{"path", (projects.path() / "owner.sh").string()}}));
    const Json refused = client.readReply();
    EXPECT_TRUE(refused["error"]["message"].get<std::string>().starts_with("Script path is outside the jail: "))
        << refused.dump();
}

}  // namespace
}  // namespace velto
