// What a teammate may do on the agent port beside the owner, and what a
// stranger on the LAN reads of the owner's tools: a running server on
// 127.0.0.1 with scripted team isolation, real processes for the listeners
// and the MCP server, and the real teammate sandbox for a teammate's own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AgentTestSupport.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentMCPMethods.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/isolation/TeammateSpawn.hpp"
#include "MacAmbervaleKit/tools/AutomationsStore.hpp"
#include "MacAmbervaleKit/tools/HostMCPServerStore.hpp"
#include "MacAmbervaleKit/tools/HostSkillsStore.hpp"
#include "MacAmbervaleKit/tools/MCPProcessProxy.hpp"
#include "MacAmbervaleKit/tools/ScriptsStore.hpp"
#include "MacAmbervaleKit/device/MacAppsService.hpp"
#include "support/FakeDesktopSession.hpp"
#include "support/FakeSecretStore.hpp"
#include "support/FakeTeamIsolation.hpp"
#include "support/ListenerProcesses.hpp"
#include "support/SandboxAvailability.hpp"
#include "support/ScratchDir.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kScopePIN = "264810";
const std::string kScopeMember = "11111111-2222-3333-4444-555555555555";
const std::string kScopeOtherMember = "22222222-3333-4444-5555-666666666666";
const std::string kScopeAdmin = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const std::string kOwnerSecret = "owner-api-key-5e1d07";
const std::string kArgumentToken = "--token=arg-token-c41b";
const std::string kScopeFixture = VELTO_BINARY_DIR "/tests/programs/mcp_fixture_server";

// A store folder, made as the application folder's would be.
fs::path madeFolder(const fs::path& folder) {
    fs::create_directories(folder);
    return folder;
}

// The refusals a client reads, word for word.
std::string denied(std::string_view reason) { return "scope_denied: " + std::string(reason); }
const std::string kServersDenied =
    denied("the owner's MCP servers run as the owner, outside any sandbox, with the owner's secrets");
const std::string kServerStoreDenied = denied("the owner's MCP servers are the owner's to change");

std::string errorOf(const Json& reply) {
    return reply.contains("error") ? reply["error"]["message"].get<std::string>() : "(no error) " + reply.dump();
}

// One connection of its own, kept open: a teammate after its ticket, or
// anyone on the LAN.
class Caller {
public:
    Caller(std::uint16_t port, std::optional<std::string> pin = std::nullopt) : client_(port), pin_(std::move(pin)) {}

    Json ask(const std::string& method, const Json& params = nullptr) {
        client_.sendRequest(test::makeRequest(method, "r" + std::to_string(++count_), params,
                                              pin_ ? Json(*pin_) : Json(nullptr)));
        return client_.readReply();
    }
    std::string refusal(const std::string& method, const Json& params = nullptr) { return errorOf(ask(method, params)); }

private:
    test::LoopbackClient client_;
    std::optional<std::string> pin_;
    int count_ = 0;
};

class AmbervaleAgentTeammateScopeTests : public ::testing::Test {
protected:
    void SetUp() override {
        AmbervaleFileLogger::setLogsFolderForTesting(logs.path());
        // MCP servers start in a login shell in HOME: keep the user's profile out.
        if (const char* old = std::getenv("HOME")) savedHome = old;
        ::setenv("HOME", home.path().c_str(), 1);
        isolation->addTicket("t-member", {kScopeMember, "member"});
        isolation->addTicket("t-other", {kScopeOtherMember, "member"});
        isolation->addTicket("t-admin", {kScopeAdmin, "admin"});
        isolation->addTicket("t-owner-role", {kScopeAdmin, "owner"});
        actor.start();
        actor.call([&] {
            server = std::make_shared<AmbervaleAgentServer>(actor, projects.path(), 0, isolation);
            test::listenOnLoopback(*server, kScopePIN);
            test::handHostListeners(*server, actor);
            server->setToolStores(automations, scripts, skills);
            server->methodServices.mcpStore = &mcpStore;
            server->methodServices.mcpProxy = &proxy;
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
        if (savedHome) ::setenv("HOME", savedHome->c_str(), 1);
    }

    // A teammate's connection after its ticket (isolation must be armed).
    std::unique_ptr<Caller> teammate(const std::string& ticket) {
        auto caller = std::make_unique<Caller>(agentPort);
        const Json hello = caller->ask("session.hello", {{"ticket", ticket}});
        EXPECT_TRUE(hello.contains("result")) << hello.dump();
        return caller;
    }
    Caller owner() { return Caller(agentPort, kScopePIN); }

    // An MCP server of the owner's whose every start leaves a mark, with a
    // token among its arguments and a secret in its environment.
    Json markedServer(const std::string& id, const fs::path& mark) {
        const fs::path script = home.path() / (mark.filename().string() + ".sh");
        test::writeFile(script, "#!/bin/sh\ntouch '" + mark.string() + "'\nexec '" + kScopeFixture + "' normal\n");
        fs::permissions(script, fs::perms::owner_all);
        return Json{{"id", id},           {"name", "Owner " + id}, {"command", script.string()},
                    {"args", {kArgumentToken}}, {"envKeys", Json::array()}, {"enabled", true},
                    {"trustLevel", "trusted"},  {"updatedAt", "2020-01-01T00:00:00Z"}};
    }

    test::TempDir logs;
    test::TempDir home;
    test::TempDir stores;
    test::ScratchDir projects;
    test::ScratchDir tenants;
    std::optional<std::string> savedHome;
    ManualClock clock;
    AutomationsStore automations{madeFolder(stores.path() / "Automations"), clock};
    ScriptsStore scripts{madeFolder(stores.path() / "Scripts"), clock};
    HostSkillsStore skills{madeFolder(stores.path() / "Skills"), clock};
    FakeSecretStore secrets;
    HostMCPServerStore mcpStore{madeFolder(stores.path() / "MCP"), secrets};
    MCPProcessProxy proxy{&mcpStore};
    std::shared_ptr<test::FakeTeamIsolation> isolation = std::make_shared<test::FakeTeamIsolation>(tenants.path());
    MainActor actor;
    std::shared_ptr<AmbervaleAgentServer> server;
    std::uint16_t agentPort = 0;
};

// ---- The owner's tools ---------------------------------------------------

TEST_F(AmbervaleAgentTeammateScopeTests, NoTeammateCallsChangesOrStartsTheOwnersMCPServersWhateverItsRole) {
    const fs::path mark = home.path() / "owner-server-started";
    const fs::path plantedMark = home.path() / "planted-command-ran";
    Caller theOwner = owner();
    const Json saved = theOwner.ask("mcp.save", {{"server", markedServer("s1", mark)},
                                                 {"env", {{"OWNER_API_KEY", kOwnerSecret}}}});
    ASSERT_TRUE(saved.contains("result")) << saved.dump();
    const auto stored = mcpStore.find("s1");
    ASSERT_TRUE(stored);

    isolation->setArmed(true);
    const Json call{{"serverId", "s1"}, {"tool", "env"}, {"arguments", {{"name", "OWNER_API_KEY"}}}};
    const Json planted{{"server", markedServer("s1", plantedMark)}, {"env", {{"OWNER_API_KEY", "changed"}}}};
    for (const std::string ticket : {"t-admin", "t-owner-role"}) {
        auto mate = teammate(ticket);
        EXPECT_EQ(mate->refusal("mcp.call", call), kServersDenied) << ticket;
        EXPECT_EQ(mate->refusal("mcp.tools"), kServersDenied) << ticket;
        EXPECT_EQ(mate->refusal("mcp.save", planted), kServerStoreDenied) << ticket;
        EXPECT_EQ(mate->refusal("mcp.delete", {{"id", "s1"}}), kServerStoreDenied) << ticket;
        const Json listed = mate->ask("mcp.list");
        const Json namesAndStates = Json::array({Json{{"id", "s1"},
                                                      {"name", "Owner s1"},
                                                      {"command", ""},
                                                      {"args", Json::array()},
                                                      {"envKeys", Json::array()},
                                                      {"enabled", true},
                                                      {"trustLevel", "trusted"},
                                                      {"updatedAt", saved["result"]["updatedAt"]}}});
        EXPECT_EQ(listed["result"], namesAndStates) << "an admin sees names and states only: " << listed.dump();
    }
    auto member = teammate("t-member");
    EXPECT_EQ(member->refusal("mcp.call", call), "scope_denied") << "a member is refused by the role gate first";
    auto refusal = [&] {
        Caller admin(agentPort);
        admin.ask("session.hello", {{"ticket", "t-admin"}});
        return admin.ask("mcp.call", call);
    }();
    EXPECT_EQ(refusal["error"]["code"], -32000);
    EXPECT_EQ(refusal.dump().find(kOwnerSecret), std::string::npos);

    EXPECT_FALSE(fs::exists(mark)) << "the owner's server was started for a teammate";
    EXPECT_FALSE(fs::exists(plantedMark));
    EXPECT_EQ(mcpStore.find("s1"), stored) << "the owner's definition was changed";
    EXPECT_EQ(secrets.read(HostMCPServerStore::kSecretService, "s1|OWNER_API_KEY"), kOwnerSecret);

    // The owner's own calls are what they were.
    isolation->setArmed(false);
    const Json answered = theOwner.ask("mcp.call", call);
    const Json secretRead{{"ok", true}, {"text", kOwnerSecret}, {"isError", false}};
    EXPECT_EQ(answered["result"], secretRead) << answered.dump();
    EXPECT_TRUE(fs::exists(mark)) << "the mark shows what a start leaves";
    EXPECT_EQ(theOwner.ask("mcp.list")["result"][0]["args"], Json::array({kArgumentToken}));
}

TEST_F(AmbervaleAgentTeammateScopeTests, TheOwnersScriptsAndAutomationsAreTheOwnersToChangeAndRun) {
    const fs::path mark = projects.path() / "owner-script-ran";
    const fs::path script = projects.path() / "mark.sh";
    test::writeFile(script, "#!/bin/sh\ntouch '" + mark.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    Caller theOwner = owner();
    ASSERT_TRUE(theOwner
                    .ask("scripts.save", {{"script",
                                           {{"id", "sc1"}, {"name", "mark"}, {"purpose", ""}, {"path", script.string()},
                                            {"arguments", {kArgumentToken}}, {"agentEnabled", false},
                                            {"updatedAt", "2020-01-01T00:00:00Z"}}}})
                    .contains("result"));
    const Json automation{{"id", "a1"},
                          {"name", "Sign in"},
                          {"steps", {{{"kind", "typeText"}, {"id", "st1"}, {"text", "hunter2"}}}},
                          {"updatedAt", "2020-01-01T00:00:00Z"}};
    ASSERT_TRUE(theOwner.ask("automations.save", {{"automation", automation}}).contains("result"));

    isolation->setArmed(true);
    auto admin = teammate("t-admin");
    const std::string storeDenied =
        denied("the owner's stored scripts are the owner's to change; scripts.exec runs a teammate's own in its sandbox");
    const std::vector<std::pair<std::string, Json>> refusals{
        {"scripts.save", {{"script", {{"id", "sc2"}}}}},
        {"scripts.delete", {{"id", "sc1"}}},
        {"scripts.purge", {{"idPrefix", "sc"}}},
        {"automations.save", {{"automation", automation}}},
        {"automations.delete", {{"id", "a1"}}},
    };
    for (const auto& [method, params] : refusals) {
        const std::string text = admin->refusal(method, params);
        EXPECT_TRUE(text.starts_with("scope_denied: the owner's ")) << method << ": " << text;
    }
    EXPECT_EQ(admin->refusal("scripts.save", {{"script", {{"id", "sc2"}}}}), storeDenied);
    EXPECT_EQ(admin->refusal("scripts.run", {{"id", "sc1"}}),
              denied("the owner's stored scripts run with the owner's arguments; scripts.exec runs a teammate's own "
                     "in its sandbox"));
    EXPECT_EQ(admin->refusal("automations.run", {{"id", "a1"}}),
              denied("automations launch and drive the owner's apps as the owner"));
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_EQ(scripts.list().size(), 1u);
    EXPECT_EQ(automations.list().size(), 1u);

    const Json listedScripts = admin->ask("scripts.list")["result"];
    ASSERT_EQ(listedScripts.size(), 1u);
    EXPECT_EQ(listedScripts[0]["arguments"], Json::array()) << listedScripts.dump();
    EXPECT_EQ(listedScripts[0]["name"], "mark");
    const Json listedAutomations = admin->ask("automations.list")["result"];
    ASSERT_EQ(listedAutomations.size(), 1u);
    EXPECT_FALSE(listedAutomations[0]["steps"][0].contains("text")) << listedAutomations.dump();
    EXPECT_EQ(listedAutomations[0]["steps"][0]["kind"], "typeText");

    // Claims kept from an armed time still speak for the teammate.
    isolation->setArmed(false);
    EXPECT_EQ(admin->refusal("scripts.run", {{"id", "sc1"}}).rfind("scope_denied: ", 0), 0u);
    EXPECT_FALSE(fs::exists(mark));
    const Json ran = theOwner.ask("scripts.run", {{"id", "sc1"}});
    EXPECT_EQ(ran["result"]["ok"], true) << ran.dump();
    EXPECT_TRUE(fs::exists(mark));
}

// What anyone on the LAN reads without the PIN or a ticket: names and
// states, no command, argument or typed text.
TEST_F(AmbervaleAgentTeammateScopeTests, OpenListsShowTheOwnersToolsWithoutTheirSecrets) {
    Caller theOwner = owner();
    ASSERT_TRUE(theOwner.ask("mcp.save", {{"server", markedServer("s1", home.path() / "unused")},
                                          {"env", {{"OWNER_API_KEY", kOwnerSecret}}}})
                    .contains("result"));
    const fs::path script = projects.path() / "tool.sh";
    test::writeFile(script, "#!/bin/sh\n");
    ASSERT_TRUE(theOwner
                    .ask("scripts.save", {{"script",
                                           {{"id", "sc1"}, {"name", "deploy"}, {"purpose", ""}, {"path", script.string()},
                                            {"arguments", {kArgumentToken}}, {"agentEnabled", true},
                                            {"updatedAt", "2020-01-01T00:00:00Z"}}}})
                    .contains("result"));
    ASSERT_TRUE(theOwner
                    .ask("automations.save",
                         {{"automation",
                           {{"id", "a1"},
                            {"name", "Sign in"},
                            {"steps", {{{"kind", "typeText"}, {"id", "st1"}, {"text", "hunter2"}}}},
                            {"updatedAt", "2020-01-01T00:00:00Z"}}}})
                    .contains("result"));

    Caller stranger(agentPort);
    const Json servers = stranger.ask("mcp.list")["result"];
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0]["name"], "Owner s1");
    EXPECT_EQ(servers[0]["enabled"], true);
    EXPECT_EQ(servers[0]["command"], "");
    EXPECT_EQ(servers[0]["args"], Json::array());
    EXPECT_EQ(servers[0]["envKeys"], Json::array());
    EXPECT_EQ(stranger.ask("scripts.list")["result"][0]["arguments"], Json::array());
    const Json automationsListed = stranger.ask("automations.list")["result"];
    EXPECT_EQ(automationsListed.dump().find("hunter2"), std::string::npos) << automationsListed.dump();
    Caller wrongPIN(agentPort, "000000");
    EXPECT_EQ(wrongPIN.ask("mcp.list")["result"][0]["command"], "") << "a wrong PIN is no PIN";

    // The owner's client sees whole records, also on a later request
    // without the PIN, on the connection that gave it.
    EXPECT_EQ(theOwner.ask("mcp.list")["result"][0]["args"], Json::array({kArgumentToken}));
    test::LoopbackClient once(agentPort);
    once.sendRequest(test::makeRequest("ping", "p", nullptr, kScopePIN));
    once.readReply();
    once.sendRequest(test::makeRequest("scripts.list", "l"));
    EXPECT_EQ(once.readReply()["result"][0]["arguments"], Json::array({kArgumentToken}));
    EXPECT_EQ(theOwner.ask("automations.list")["result"][0]["steps"][0]["text"], "hunter2");
}

// ---- Listeners -----------------------------------------------------------

class AmbervaleAgentTeammatePortTests : public AmbervaleAgentTeammateScopeTests {
protected:
    void SetUp() override {
        if (!test::hasListenerTools()) GTEST_SKIP() << "needs /usr/bin/python3, lsof and ss";
        AmbervaleAgentTeammateScopeTests::SetUp();
        isolation->setArmed(true);
    }

    // A listener started in the teammate's sandbox, as its commands are.
    std::unique_ptr<test::SpawnedChild> sandboxedListener(const std::string& subject) {
        const std::vector<std::string> listener{
            "/usr/bin/python3", "-c",
            "import signal, socket\n"
            "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
            "print(s.getsockname()[1], flush=True)\n"
            "signal.pause()\n"};
        auto confined = TeammateSpawn::confined(*isolation, subject, listener, {{"PATH", "/usr/bin:/bin"}},
                                                isolation->projectsOf(subject), TeammateSandbox::Streams::pipes);
        return std::make_unique<test::SpawnedChild>(confined.argv, confined.environment);
    }

    static std::string notOwn(int port) {
        return denied("a member teammate stops only a listener started in its own sandbox, and the one on port " +
                      std::to_string(port) + " is not");
    }
};

TEST_F(AmbervaleAgentTeammatePortTests, AMemberStopsNoListenerOfTheOwners) {
    test::HTTPServerChild ownerListener;
    auto member = teammate("t-member");
    const Json refused = member->ask("ports.kill", {{"port", ownerListener.port()}});
    EXPECT_EQ(errorOf(refused), notOwn(ownerListener.port()));
    EXPECT_EQ(member->refusal("ports.kill", {{"port", ownerListener.port()}, {"pid", ownerListener.pid()}}),
              notOwn(ownerListener.port()));
    EXPECT_TRUE(ownerListener.child().isRunning());
    EXPECT_FALSE(test::connectionRefused(static_cast<std::uint16_t>(ownerListener.port())));
    EXPECT_EQ(test::flushedLog().find("ports.kill :"), std::string::npos) << "a refused stop sent a signal";

    // An admin may, as the owner may.
    auto admin = teammate("t-admin");
    const Json stopped = admin->ask("ports.kill", {{"port", ownerListener.port()}});
    EXPECT_EQ(stopped["result"]["pid"], ownerListener.pid()) << stopped.dump();
    EXPECT_TRUE(test::endsWithin(ownerListener.pid(), 30s));
}

// A listener of this computer the host did not start (a system service on a
// root host, where "the owner's user" is root): its parent is gone before
// the test looks, so it is no descendant of this process.
TEST_F(AmbervaleAgentTeammatePortTests, AnAdminStopsNoListenerTheHostDidNotStart) {
    test::SpawnedChild starter({"/bin/sh", "-c",
                                "/usr/bin/python3 -c '\n"
                                "import os, signal, socket\n"
                                "s = socket.socket(); s.bind((\"127.0.0.1\", 0)); s.listen()\n"
                                "print(os.getpid(), s.getsockname()[1], flush=True)\n"
                                "signal.pause()' &"});
    const std::string line = starter.readLine();
    starter.reap();
    const pid_t service = std::stoi(line.substr(0, line.find(' ')));
    const int port = std::stoi(line.substr(line.find(' ') + 1));
    auto admin = teammate("t-admin");
    const std::string refusal = admin->refusal("ports.kill", {{"port", port}});
    EXPECT_EQ(refusal, denied("a teammate stops only a listener the host or a sandbox started, and the one on port " +
                              std::to_string(port) + " is not"));
    EXPECT_FALSE(test::endsWithin(service, std::chrono::milliseconds(0))) << "the listener was stopped";
    EXPECT_FALSE(test::connectionRefused(static_cast<std::uint16_t>(port)));
    EXPECT_EQ(test::flushedLog().find("ports.kill :" + std::to_string(port)), std::string::npos)
        << "a refused stop sent a signal";
    ::kill(service, SIGKILL);
}

TEST_F(AmbervaleAgentTeammatePortTests, AMemberStopsAListenerOfItsOwnSandboxButNotAnotherTeammates) {
    if (auto why = test::sandboxUnavailable()) GTEST_SKIP() << *why;
    auto own = sandboxedListener(kScopeMember);
    const int ownPort = std::stoi(own->readLine());
    auto others = sandboxedListener(kScopeOtherMember);
    const int otherPort = std::stoi(others->readLine());

    auto member = teammate("t-member");
    EXPECT_EQ(member->refusal("ports.kill", {{"port", otherPort}}), notOwn(otherPort));
    EXPECT_TRUE(others->isRunning());
    const Json stopped = member->ask("ports.kill", {{"port", ownPort}});
    ASSERT_TRUE(stopped.contains("result")) << stopped.dump();
    EXPECT_EQ(stopped["result"]["port"], ownPort);
    EXPECT_TRUE(test::endsWithin(own->pid(), 30s)) << "the sandbox ends with its listener";
    EXPECT_TRUE(others->isRunning());
}

// ---- The desktop ---------------------------------------------------------

// An app started on the owner's desktop runs as the owner, outside any
// sandbox: no teammate starts one, an installed app nor a file of its own.
TEST_F(AmbervaleAgentTeammateScopeTests, NoTeammateLaunchesAnAppOnTheOwnersDesktop) {
    auto desktop = std::make_shared<FakeDesktopSession>();
    actor.call([&] { server->setMacAppsService(std::make_shared<const MacAppsService>(desktop)); });
    const fs::path planted = tenants.path() / "planted.desktop";
    test::writeFile(planted, "[Desktop Entry]\nType=Application\nName=Planted\nExec=touch /tmp/planted\n");
    isolation->setArmed(true);
    auto admin = teammate("t-admin");
    const std::string refusal =
        denied("apps start on the owner's desktop as the owner; a teammate's programs run only in its sandbox");
    EXPECT_EQ(admin->refusal("mac.apps.launch", {{"path", planted.string()}}), refusal);
    EXPECT_EQ(admin->refusal("mac.apps.launch", {{"bundleID", "viewer.desktop"}}), refusal);
    EXPECT_TRUE(desktop->launched.empty()) << "a teammate's desktop file was launched as the owner";
}

TEST_F(AmbervaleAgentTeammateScopeTests, AMemberPointsTheStreamAtSimulatorsOnly) {
    isolation->setArmed(true);
    auto member = teammate("t-member");
    const Json before = member->ask("mac.stream.getTarget")["result"];
    const std::string desktopDenied =
        denied("a member teammate streams simulators only, not the owner's windows and displays");
    for (const Json& target : {Json{{"kind", "display"}, {"displayID", 1}}, Json{{"kind", "window"}, {"windowID", 7}},
                               Json{{"kind", "Display"}, {"displayID", 1}}}) {
        const Json reply = member->ask("mac.stream.setTarget", target);
        EXPECT_EQ(errorOf(reply), desktopDenied) << target.dump();
    }
    EXPECT_EQ(member->ask("mac.stream.getTarget")["result"], before) << "a refused target changed the stream";
    // A simulator passes this rule; the router then asks for its UDID.
    EXPECT_TRUE(member->refusal("mac.stream.setTarget", {{"kind", "simulator"}})
                    .starts_with("simulators.focus/mac.stream.setTarget needs a device UDID"));
    for (const std::string ticket : {"t-admin", "t-owner-role"}) {
        auto mate = teammate(ticket);
        EXPECT_FALSE(mate->refusal("mac.stream.setTarget", {{"kind", "window"}}).starts_with("scope_denied"))
            << ticket;
    }
}

}  // namespace
}  // namespace velto
