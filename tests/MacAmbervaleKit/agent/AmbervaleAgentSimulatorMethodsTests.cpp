// The simulator and simulator-app methods over the agent port, answered by
// the stand-in simulator tool. The server's simulator service runs its tools
// through a runner that puts the stand-in's folder on the PATH of each
// child's environment, so the test process's own PATH stays as it is.

#include "MacAmbervaleKit/agent/AmbervaleAgentSimulatorMethods.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <condition_variable>
#include <mutex>
#include <sstream>

#include "AgentTestSupport.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"
#include "MacAmbervaleKit/device/input/AmbervaleInputService.hpp"
#include "MacAmbervaleKit/media/AmbervaleMediaService.hpp"
#include "MacAmbervaleKit/runtime/RuntimeAgentServer.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "support/FakeTeamIsolation.hpp"
#include "support/SimulatorStandIn.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using Environment = std::map<std::string, std::string>;

const std::string kSimulatorPIN = "583920";
const std::string kPhone = "8A1F2C7E-0B9D-4C1E-9F00-1A2B3C4D5E01";
const std::string kPad = "8A1F2C7E-0B9D-4C1E-9F00-1A2B3C4D5E02";

// Runs every tool with the stand-in's variables laid over the environment it
// was asked for (the host's is replaced by them alone), and remembers what
// it was asked for.
class StandInRunner final : public IProcessRunner {
public:
    explicit StandInRunner(Environment standIn) : standIn_(std::move(standIn)) {}

    ProcessResult run(const ProcessRequest& request) override {
        ProcessRequest routed = request;
        Environment environment = request.environment.value_or(Environment{});
        for (const auto& [name, value] : standIn_) environment.insert_or_assign(name, value);
        routed.environment = std::move(environment);
        ProcessResult result = ProcessRunner::shared().run(routed);
        std::lock_guard lock(mutex_);
        asked_.push_back(request.environment);
        ran_.notify_all();
        return result;
    }
    std::vector<std::optional<Environment>> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    bool waitForRuns(std::size_t count) {
        std::unique_lock lock(mutex_);
        return ran_.wait_for(lock, 60s, [&] { return asked_.size() >= count; });
    }

private:
    Environment standIn_;
    mutable std::mutex mutex_;
    std::condition_variable ran_;
    std::vector<std::optional<Environment>> asked_;
};

class AmbervaleAgentSimulatorMethodsTests : public ::testing::Test {
protected:
    void SetUp() override {
        AmbervaleFileLogger::setLogsFolderForTesting(logs.path());
        actor.start();
    }

    void TearDown() override {
        if (!actor.isRunning()) return;
        actor.call([&] {
            if (host) host->stop();
            host.reset();
        });
        actor.stop();
    }

    // Starts the server; waits until the catalog's first refresh has listed
    // the stand-in's devices, so no listing is left in flight at the end.
    void start() {
        std::promise<AmbervaleDeviceCatalog::Devices> firstListing;
        auto listed = firstListing.get_future();
        actor.call([&] {
            // As the runtime wires it: the input channel's catalog lists
            // through the server's simulator tool.
            host = std::make_unique<RuntimeAgentServer>(actor, projects.path(), 0, "127.0.0.1", nullptr, isolation);
            server = &host->server();
            test::listenOnLoopback(*host, kSimulatorPIN);
            server->setSimctlService(std::make_shared<SimctlService>(*runner));
            host->input().deviceCatalog().onChange = [&firstListing](const auto& devices) {
                firstListing.set_value(devices);
            };
            host->start();
        });
        ASSERT_EQ(listed.wait_for(60s), std::future_status::ready);
        ASSERT_EQ(listed.get().size(), 3u);
        actor.call([&] { host->input().deviceCatalog().onChange = nullptr; });
        agentPort = actor.call([&] { return server->boundPort().value(); });
    }

    Json ask(test::LoopbackClient& client, const std::string& method, const Json& params = nullptr) {
        client.sendRequest(test::makeRequest(method, "r", params, kSimulatorPIN));
        return client.readReply();
    }
    Json ask(const std::string& method, const Json& params = nullptr) {
        test::LoopbackClient client(agentPort);
        return ask(client, method, params);
    }
    std::string failure(const std::string& method, const Json& params) {
        const Json reply = ask(method, params);
        EXPECT_TRUE(reply.contains("error")) << method << " " << reply.dump();
        return reply.contains("error") ? reply["error"]["message"].get<std::string>() : "";
    }
    // Every simctl command the stand-in ran, without its first word.
    std::vector<Json> invocations() const {
        std::vector<Json> lines;
        std::istringstream log(test::readFile(standIn / "invocations.log"));
        for (std::string line; std::getline(log, line);) lines.push_back(Json::parse(line));
        return lines;
    }
    std::pair<std::optional<std::string>, std::optional<std::string>> focus() {
        return actor.call([&] { return std::pair(host->media().lastFocusedDeviceName, host->media().lastFocusedDeviceUDID); });
    }
    Json deviceState(const std::string& udid) {
        const Json listed = ask("simulators.list")["result"];
        for (const Json& device : listed) {
            if (device["udid"] == udid) return device["state"];
        }
        return nullptr;
    }

    test::TempDir logs;
    test::TempDir projects;
    test::SimulatorStandIn standIn;
    std::shared_ptr<StandInRunner> runner = std::make_shared<StandInRunner>(standIn.environment());
    std::shared_ptr<test::FakeTeamIsolation> isolation = std::make_shared<test::FakeTeamIsolation>();
    MainActor actor;
    std::unique_ptr<RuntimeAgentServer> host;
    AmbervaleAgentServer* server = nullptr;
    std::uint16_t agentPort = 0;
};

TEST_F(AmbervaleAgentSimulatorMethodsTests, TheCatalogLoopRunsFromStartToStopInTheHostsEnvironment) {
    start();
    EXPECT_TRUE(actor.call([&] { return host->input().deviceCatalog().isLooping(); }));
    EXPECT_EQ(runner->asked().front(), std::nullopt);
    EXPECT_EQ(invocations().front(), Json({"simctl", "list", "devices", "-j"}));
    actor.call([&] { host->stop(); });
    EXPECT_FALSE(actor.call([&] { return host->input().deviceCatalog().isLooping(); }));
}

TEST_F(AmbervaleAgentSimulatorMethodsTests, ListsTheDevicesAsRecords) {
    start();
    const Json reply = ask("simulators.list");
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    EXPECT_EQ(reply["result"], Json::parse(R"([
        {"udid": "8A1F2C7E-0B9D-4C1E-9F00-1A2B3C4D5E02", "name": "iPad Air", "state": "Shutdown", "runtime": "iOS-17-2"},
        {"udid": "8A1F2C7E-0B9D-4C1E-9F00-1A2B3C4D5E01", "name": "iPhone 15", "state": "Shutdown", "runtime": "iOS-17-2"},
        {"udid": "8A1F2C7E-0B9D-4C1E-9F00-1A2B3C4D5E03", "name": "iPhone SE", "state": "Shutdown", "runtime": "iOS-16-4"}
    ])"));
}

TEST_F(AmbervaleAgentSimulatorMethodsTests, BootFocusesTheSimulatorUntilThatOneIsShutDown) {
    start();
    EXPECT_EQ(ask("simulators.boot", {{"udid", kPhone}})["result"], true);
    EXPECT_EQ(deviceState(kPhone), "Booted");
    EXPECT_EQ(focus(), std::pair(std::optional<std::string>("iPhone 15"), std::optional(kPhone)));
    EXPECT_EQ(ask("simulators.boot", {{"udid", kPhone}})["result"], true) << "a second boot succeeds";

    EXPECT_EQ(ask("simulators.boot", {{"udid", kPad}})["result"], true);
    EXPECT_EQ(ask("simulators.shutdown", {{"udid", kPhone}})["result"], true);
    EXPECT_EQ(deviceState(kPhone), "Shutdown");
    EXPECT_EQ(focus(), std::pair(std::optional<std::string>("iPad Air"), std::optional(kPad)))
        << "shutting down another simulator leaves the focus";
    EXPECT_EQ(ask("simulators.shutdown", {{"udid", kPad}})["result"], true);
    EXPECT_EQ(focus(), std::pair(std::optional<std::string>(), std::optional<std::string>()));
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Boot and focus make the simulator the default capture target; shutting it
// down or closing its window hands the default back to the fallback session
// and points the engine back at no particular simulator.
TEST_F(AmbervaleAgentSimulatorMethodsTests, TheFocusedSimulatorIsTheCaptureTargetUntilItEnds) {
    start();
    const std::string phoneKey = "sim:" + lower(kPhone);
    ASSERT_EQ(ask("simulators.boot", {{"udid", kPhone}})["result"], true);
    auto defaultKey = [&] { return actor.call([&] { return host->media().mediaRouter().defaultKey(); }); };
    EXPECT_EQ(defaultKey(), phoneKey);

    const Json focused = ask("simulators.focus", {{"udid", kPad}});
    ASSERT_TRUE(focused.contains("result")) << focused.dump();
    EXPECT_EQ(focused["result"], Json({{"udid", kPad},
                                       {"name", "iPad Air"},
                                       {"targetKey", "sim:" + lower(kPad)},
                                       {"sessionCount", 2},
                                       {"sessionLimit", 4}}))
        << "the fallback and the pad's session: the phone's, watched by no one, ended with its default";
    EXPECT_EQ(deviceState(kPad), "Booted") << "focus boots a device that is off";
    const AmbervaleStreamTarget target = actor.call([&] { return host->media().currentStreamTarget(); });
    EXPECT_EQ(target.udid, kPad);
    EXPECT_EQ(target.label, "iPad Air");
    EXPECT_EQ(target.targetKey, "sim:" + lower(kPad));

    ASSERT_EQ(ask("simulators.closeWindow", {{"udid", kPad}})["result"], true);
    EXPECT_EQ(focus(), std::pair(std::optional<std::string>(), std::optional<std::string>()));
    EXPECT_EQ(defaultKey(), "default");
    EXPECT_FALSE(actor.call([&] { return host->media().mediaRouter().session("sim:" + lower(kPad)).has_value(); }));
    const AmbervaleStreamTarget reset = actor.call([&] { return host->media().currentStreamTarget(); });
    EXPECT_EQ(reset.label, "Simulator") << "the active engine forgot the closed simulator";
    EXPECT_EQ(reset.targetKey, "default");
    EXPECT_EQ(actor.call([&] { return host->media().mediaRouter().sessionCount(); }), 1u);
}

TEST_F(AmbervaleAgentSimulatorMethodsTests, FocusingAnUnknownSimulatorChangesNothing) {
    start();
    ASSERT_EQ(ask("simulators.boot", {{"udid", kPhone}})["result"], true);
    const std::size_t before = invocations().size();
    EXPECT_EQ(failure("simulators.focus", {{"udid", lower(kPad)}}), "Unknown simulator " + lower(kPad))
        << "udids are compared exactly";
    EXPECT_EQ(failure("simulators.closeWindow", {{"udid", "nope"}}), "Unknown simulator nope");
    EXPECT_EQ(focus(), std::pair(std::optional<std::string>("iPhone 15"), std::optional(kPhone)));
    EXPECT_EQ(actor.call([&] { return host->media().mediaRouter().defaultKey(); }), "sim:" + lower(kPhone));
    for (auto ran = invocations(); const Json& line : std::vector<Json>(ran.begin() + before, ran.end())) {
        EXPECT_EQ(line, Json({"simctl", "list", "devices", "-j"})) << "nothing but listings ran";
    }
}

TEST_F(AmbervaleAgentSimulatorMethodsTests, AFailedBootIsTheReplyAndChangesNoFocus) {
    start();
    // Without a udid the empty text reaches the tool, which refuses it.
    EXPECT_EQ(failure("simulators.boot", Json::object()), "Invalid device or device pair:");
    EXPECT_EQ(invocations().back(), Json({"simctl", "boot", ""}));
    EXPECT_EQ(failure("simulators.boot", {{"udid", 42}}), "Invalid device or device pair:");
    EXPECT_EQ(failure("simulators.shutdown", {{"udid", kPhone}}), "Unable to shutdown device in current state: Shutdown");
    EXPECT_EQ(focus(), std::pair(std::optional<std::string>(), std::optional<std::string>()));
}

TEST_F(AmbervaleAgentSimulatorMethodsTests, InstallsLaunchesAndTerminatesAnApp) {
    const auto app = standIn / "Demo.app";
    test::writeFile(app, "bundle");
    start();
    ASSERT_EQ(ask("simulators.boot", {{"udid", kPhone}})["result"], true);
    EXPECT_EQ(ask("apps.install", {{"udid", kPhone}, {"path", app.string()}})["result"], true);
    EXPECT_EQ(ask("apps.launch", {{"udid", kPhone}, {"bundleID", "com.example.demo"}})["result"], true);
    EXPECT_EQ(ask("apps.terminate", {{"udid", kPhone}, {"bundleID", "com.example.demo"}})["result"], true);
    EXPECT_EQ(failure("apps.terminate", {{"udid", kPhone}, {"bundleID", "com.example.demo"}}),
              "found nothing to terminate");
    // The device catalog lists devices in the background at its own pace,
    // so its "list" runs may fall anywhere between these commands.
    std::vector<Json> ran;
    for (const Json& line : invocations()) {
        if (line.at(1) != "list") ran.push_back(line);
    }
    ASSERT_GE(ran.size(), 4u);
    const std::vector<Json> tail(ran.end() - 4, ran.end());
    EXPECT_EQ(tail, (std::vector<Json>{{"simctl", "install", kPhone, app.string()},
                                       {"simctl", "launch", kPhone, "com.example.demo"},
                                       {"simctl", "terminate", kPhone, "com.example.demo"},
                                       {"simctl", "terminate", kPhone, "com.example.demo"}}));
}

TEST_F(AmbervaleAgentSimulatorMethodsTests, TextThatWouldReadAsAnOptionIsRefusedBeforeAnyToolRuns) {
    const struct {
        const char* method;
        Json params;
        const char* message;
    } cases[] = {
        {"simulators.boot", {{"udid", "--help"}}, R"(Invalid udid: must not start with "-")"},
        {"simulators.shutdown", {{"udid", "-a"}}, R"(Invalid udid: must not start with "-")"},
        {"apps.install", {{"udid", kPhone}, {"path", "-x"}}, R"(Invalid app path: must not start with "-")"},
        {"apps.install", {{"udid", "-u"}, {"path", "/tmp/a.app"}}, R"(Invalid udid: must not start with "-")"},
        {"apps.launch", {{"udid", kPhone}, {"bundleID", "--console"}},
         R"(Invalid bundle identifier: must not start with "-")"},
        {"apps.terminate", {{"udid", "-"}, {"bundleID", "com.example.demo"}}, R"(Invalid udid: must not start with "-")"},
    };
    start();
    const std::size_t before = invocations().size();
    for (const auto& c : cases) EXPECT_EQ(failure(c.method, c.params), c.message) << c.method << " " << c.params.dump();
    EXPECT_EQ(invocations().size(), before);
}

// Stands in for the sandbox: the command as it was, its environment the
// one handed over plus who it was confined for; or the sandbox's refusal.
TeammateLaunch::Confine standInSandbox(const std::string& userID, std::optional<std::string> refusal = std::nullopt) {
    return [userID, refusal](const std::vector<std::string>& argv, const TeammateLaunch::Environment& environment,
                             const std::filesystem::path&) {
        if (refusal) throw TeammateSandboxError(*refusal);
        auto carried = environment;
        carried["VELTO_CONFINED_FOR"] = userID;
        return TeammateSandbox::ConfinedCommand{argv, carried};
    };
}

TEST_F(AmbervaleAgentSimulatorMethodsTests, ATeammatesCallRunsTheToolInItsSandboxWithItsEnvironment) {
    isolation->setArmed(true);
    isolation->addTicket("t-owner", {"teammate-7", "owner"});
    start();
    actor.call([&] {
        server->gates().setPrepareTeammate([](const std::string& userID) {
            TeammateLaunch launch{userID, {{"HOME", "/tenants/" + userID}, {"VELTO_TENANT_ID", userID}}, "/", {}};
            launch.confine = standInSandbox(userID);
            return launch;
        });
    });
    test::LoopbackClient client(agentPort);
    client.sendRequest(test::makeRequest("session.hello", "h", {{"ticket", "t-owner"}}));
    ASSERT_EQ(client.readReply()["result"]["isolation"], true);
    for (const auto& [method, params] : std::vector<std::pair<std::string, Json>>{
             {"simulators.list", Json::object()}, {"simulators.boot", {{"udid", kPhone}}},
             {"apps.launch", {{"udid", kPhone}, {"bundleID", "com.example.app"}}}}) {
        const std::size_t before = runner->asked().size();
        const Json reply = ask(client, method, params);
        EXPECT_FALSE(reply.contains("error")) << method << " " << reply.dump();
        // The catalog's own refreshes run in the host's environment (none
        // given); every run with an environment is the teammate's.
        const auto asked = runner->asked();
        std::size_t teammates = 0;
        for (std::size_t at = before; at < asked.size(); ++at) {
            if (!asked[at]) continue;
            ++teammates;
            EXPECT_EQ(asked[at]->at("VELTO_CONFINED_FOR"), "teammate-7") << method << ": a tool ran outside the sandbox";
            EXPECT_EQ(asked[at]->at("HOME"), "/tenants/teammate-7") << method;
            EXPECT_EQ(asked[at]->count("PATH"), 0u) << method << ": the host's variables are not merged in";
        }
        EXPECT_GT(teammates, 0u) << method << " ran no tool for the teammate";
    }
}

TEST_F(AmbervaleAgentSimulatorMethodsTests, ATeammateWhoseSandboxCannotBeMadeIsRefusedAndNothingRuns) {
    isolation->setArmed(true);
    isolation->addTicket("t-owner", {"teammate-7", "owner"});
    start();
    actor.call([&] {
        server->gates().setPrepareTeammate([](const std::string& userID) {
            return TeammateLaunch{userID, {{"HOME", "/tenants/" + userID}}, "/",
                                  standInSandbox(userID, "teammate sandbox unavailable: no bwrap here")};
        });
    });
    test::LoopbackClient client(agentPort);
    client.sendRequest(test::makeRequest("session.hello", "h", {{"ticket", "t-owner"}}));
    ASSERT_EQ(client.readReply()["result"]["isolation"], true);
    const std::size_t before = runner->asked().size();
    for (const auto& [method, params] : std::vector<std::pair<std::string, Json>>{
             {"simulators.list", Json::object()}, {"simulators.focus", {{"udid", kPhone}}},
             {"mac.stream.setTarget", {{"kind", "simulator"}, {"udid", kPhone}}}}) {
        const Json reply = ask(client, method, params);
        EXPECT_EQ(reply["error"]["message"], "scope_denied: teammate sandbox unavailable: no bwrap here")
            << method << " " << reply.dump();
    }
    const auto asked = runner->asked();
    EXPECT_EQ(std::count_if(asked.begin() + static_cast<std::ptrdiff_t>(before), asked.end(),
                            [](const auto& environment) { return environment.has_value(); }),
              0)
        << "a tool ran for the teammate outside its sandbox";
    EXPECT_EQ(focus(), std::pair(std::optional<std::string>(), std::optional<std::string>()));
}

}  // namespace
}  // namespace velto
