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
#include "support/FakeTeamIsolation.hpp"
#include "support/TestSupport.hpp"
#include "tests/MacAmbervaleKit/hostagent/HostAgentTestSupport.hpp"

namespace velto {
namespace {

using Result = boost::asio::awaitable<AmbervaleJSON>;
using Object = AmbervaleJSON::Object;

const std::string kHostAgentPIN = "730194";
const std::string kAlice = "aaaaaaaa-1111-2222-3333-444444444444";
const std::string kBob = "bbbbbbbb-1111-2222-3333-444444444444";
constexpr AmbervaleAgentConnectionID kAliceConnection = 11;
constexpr AmbervaleAgentConnectionID kBobConnection = 12;

// Where a job was put, as its first tool call sees it.
struct SeenJob {
    std::filesystem::path workspaceRoot;
    std::filesystem::path projectsRoot;
    std::vector<std::filesystem::path> extraAllowedRoots;
    std::optional<std::string> tenantUserId;
};

class AmbervaleAgentHostAgentMethodsTests : public ::testing::Test {
protected:
    void SetUp() override {
        AmbervaleFileLogger::setLogsFolderForTesting(logs.path());
        std::filesystem::create_directories(projects.path() / "app");
        HostAgentRunner::Services services;
        // Without a scripted round a job fails at once, as on a host without providers.
        services.round = [scripted = scripted](AmbervaleHostAgentAuthKind kind) -> std::shared_ptr<IHostAgentRound> {
            if (*scripted) return *scripted;
            return std::make_shared<UnavailableHostAgentRound>(kind);
        };
        services.executeTool = [seen = seen](const HostAgentToolCall&, const HostAgentJob& job, std::stop_token) {
            std::lock_guard lock(seen->first);
            seen->second.push_back({job.workspaceRoot, job.projectsRoot, job.extraAllowedRoots, job.tenantUserId});
            return HostAgentToolResult{"seen", false};
        };
        runner = std::make_shared<HostAgentRunner>(std::move(services));
        isolation->addTicket("t-alice", {kAlice, "member"});
        isolation->addTicket("t-bob", {kBob, "member"});
        actor.start();
        actor.call([&] {
            server = std::make_shared<AmbervaleAgentServer>(actor, projects.path(), 0, isolation);
            server->setVerifyPairingPIN([](const std::string& candidate) { return candidate == kHostAgentPIN; });
            server->methodServices.hostAgentRunner = runner.get();
        });
    }
    void TearDown() override {
        actor.call([&] { server.reset(); });
        actor.stop();
    }

    AmbervaleJSON call(const std::string& method, std::optional<Object> params,
                       AmbervaleAgentConnectionID connection = 1) {
        AmbervaleRPCRequest request("1", method, std::move(params), kHostAgentPIN);
        return actor.run([&]() -> Result { co_return co_await server->dispatcher().dispatch(request, connection); });
    }
    std::string failure(const std::string& method, std::optional<Object> params,
                        AmbervaleAgentConnectionID connection = 1) {
        try {
            call(method, std::move(params), connection);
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

    // Arms isolation and says hello with Alice's and Bob's tickets on their connections.
    void armWithTwoTeammates() {
        isolation->setArmed(true);
        call("session.hello", Object{{"ticket", AmbervaleJSON("t-alice")}}, kAliceConnection);
        call("session.hello", Object{{"ticket", AmbervaleJSON("t-bob")}}, kBobConnection);
    }
    Json poll(const std::string& id, AmbervaleAgentConnectionID connection) {
        return call("agent.hostPoll", Object{{"jobId", AmbervaleJSON(id)}}, connection).toJSON();
    }
    // Polls until the job reports its closing "done" event.
    Json pollToEnd(const std::string& id, AmbervaleAgentConnectionID connection = 1) {
        Json polled;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            polled = poll(id, connection);
            if (polled["done"] == true && !polled["events"].empty() && polled["events"].back()["kind"] == "done") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } while (std::chrono::steady_clock::now() < deadline);
        return polled;
    }
    static std::vector<std::string> texts(const Json& polled) {
        std::vector<std::string> lines;
        for (const auto& event : polled["events"]) lines.push_back(event["kind"].get<std::string>() + ":" +
                                                                    event.value("text", std::string()));
        return lines;
    }
    std::vector<SeenJob> seenJobs() const {
        std::lock_guard lock(seen->first);
        return seen->second;
    }

    test::TempDir logs;
    test::TempDir projects;
    std::shared_ptr<test::FakeTeamIsolation> isolation =
        std::make_shared<test::FakeTeamIsolation>(projects.path() / "Tenants");
    std::shared_ptr<std::shared_ptr<IHostAgentRound>> scripted = std::make_shared<std::shared_ptr<IHostAgentRound>>();
    std::shared_ptr<std::pair<std::mutex, std::vector<SeenJob>>> seen =
        std::make_shared<std::pair<std::mutex, std::vector<SeenJob>>>();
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

TEST_F(AmbervaleAgentHostAgentMethodsTests, ATeammatesJobIsNeitherVisibleNorCancellableByAnother) {
    armWithTwoTeammates();
    std::filesystem::create_directories(isolation->projectsOf(kAlice) / "app");
    // Bob has no "app" of his own: the owner's and Alice's do not count for him.
    EXPECT_EQ(failure("agent.hostStart", startParams("app"), kBobConnection),
              "Workspace not found under Projects: app");
    EXPECT_EQ(call("agent.hostStart", startParams("app"), kAliceConnection).toJSON()["jobId"], "J1");

    const Json bobsView = poll("J1", kBobConnection);
    EXPECT_EQ(bobsView["error"], "Unknown host agent job");
    EXPECT_EQ(bobsView["done"], true);
    EXPECT_TRUE(bobsView["events"].empty());
    EXPECT_EQ(call("agent.hostCancel", Object{{"jobId", AmbervaleJSON("J1")}}, kBobConnection).toJSON(),
              (Json{{"ok", false}, {"jobId", "J1"}}));

    // Bob's job under the same id is a job of his own and replaces nothing of Alice's.
    std::filesystem::create_directories(isolation->projectsOf(kBob) / "app");
    call("agent.hostStart", startParams("app"), kBobConnection);
    pollToEnd("J1", kBobConnection);
    EXPECT_EQ(call("agent.hostCancel", Object{{"jobId", AmbervaleJSON("J1")}}, kAliceConnection).toJSON(),
              (Json{{"ok", true}, {"jobId", "J1"}}));
    const auto alices = texts(poll("J1", kAliceConnection));
    EXPECT_NE(std::find(alices.begin(), alices.end(), "status:Cancelled"), alices.end());
    const auto bobs = texts(pollToEnd("J1", kBobConnection));
    EXPECT_EQ(std::find(bobs.begin(), bobs.end(), "status:Cancelled"), bobs.end());
    EXPECT_EQ(bobs.front(), "status:Running on Mac Ambervale…");
}

TEST_F(AmbervaleAgentHostAgentMethodsTests, ATeammatesJobWorksInItsProjectsWithItsRootsAndItsId) {
    // One tool call, then an answer: the call shows where the job was put.
    const auto scriptOneToolCall = [&] {
        *scripted = std::make_shared<test::ScriptedRound>(std::vector<test::ScriptedRound::Step>{
            {{"", {test::toolCall("c1", "list_dir")}}}, {{"done", {}}}});
    };
    const auto alicesProjects = isolation->projectsOf(kAlice);
    std::filesystem::create_directories(alicesProjects / "app");
    scriptOneToolCall();
    call("agent.hostStart", startParams("app"));
    pollToEnd("J1");
    armWithTwoTeammates();
    scriptOneToolCall();
    call("agent.hostStart", startParams("app"), kAliceConnection);
    pollToEnd("J1", kAliceConnection);

    const auto jobs = seenJobs();
    ASSERT_EQ(jobs.size(), 2u);
    // The owner's job: the host's projects folder, no further roots, no teammate.
    EXPECT_EQ(jobs[0].workspaceRoot, projects.path() / "app");
    EXPECT_EQ(jobs[0].projectsRoot, projects.path());
    EXPECT_TRUE(jobs[0].extraAllowedRoots.empty());
    EXPECT_FALSE(jobs[0].tenantUserId);
    // Alice's: her own projects folder, her allowed roots, her id.
    EXPECT_EQ(jobs[1].workspaceRoot, alicesProjects / "app");
    EXPECT_EQ(jobs[1].projectsRoot, alicesProjects);
    EXPECT_EQ(jobs[1].extraAllowedRoots,
              (std::vector<std::filesystem::path>{alicesProjects, alicesProjects.parent_path() / "tmp"}));
    EXPECT_EQ(jobs[1].tenantUserId, kAlice);
}

TEST_F(AmbervaleAgentHostAgentMethodsTests, ATeammateCannotClimbFromItsProjectsIntoAnothersOrTheOwners) {
    armWithTwoTeammates();
    std::filesystem::create_directories(isolation->projectsOf(kAlice));
    std::filesystem::create_directories(isolation->projectsOf(kBob) / "app");
    const std::string intoBobs = "../../" + kBob + "/Projects/app";
    ASSERT_TRUE(std::filesystem::is_directory(isolation->projectsOf(kAlice) / intoBobs));
    for (const std::string& relative : {intoBobs, std::string("../../.."), std::string("../../../app")}) {
        EXPECT_EQ(failure("agent.hostStart", startParams(relative), kAliceConnection),
                  "Workspace not found under Projects: " + relative);
    }
    EXPECT_TRUE(seenJobs().empty());
}

}  // namespace
}  // namespace velto
