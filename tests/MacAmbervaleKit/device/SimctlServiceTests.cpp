#include "MacAmbervaleKit/device/SimctlService.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include "support/FakeProcessRunner.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

using Devices = std::vector<AmbervaleSimulatorInfo>;

const std::vector<std::string> kList{"xcrun", "simctl", "list", "devices", "-j"};

ProcessResult exited(int status, std::string out = "", std::string err = "") {
    ProcessResult result;
    result.exitCode = status;
    result.standardOutput = std::move(out);
    result.standardError = std::move(err);
    return result;
}

// Records what the service asks of the desktop.
class RecordingAppWindows final : public ISimulatorAppWindows {
public:
    void revealSimulatorApp(const SimctlEnvironment& environment) override { reveals.push_back(environment); }
    void closeSimulatorWindow(const std::string& deviceName) override { closed.push_back(deviceName); }

    std::vector<SimctlEnvironment> reveals;
    std::vector<std::string> closed;
};

TEST(SimctlServiceDecoding, ListsAvailableDevicesWithTheirRuntimesSortedByNameIgnoringCase) {
    const Devices devices = SimctlService::decodeDeviceList(R"({"devices": {
        "com.apple.CoreSimulator.SimRuntime.iOS-17-2": [
            {"udid": "A1", "name": "iPhone 15", "state": "Booted", "isAvailable": true},
            {"udid": "A2", "name": "Gone", "state": "Shutdown", "isAvailable": false},
            {"udid": "A3", "name": "apple watch", "state": "Shutdown"},
            {"udid": "A4", "name": "Banana", "state": "Creating", "isAvailable": "false"},
            {"udid": "A5", "name": "Avocado", "state": "Shutdown", "isAvailable": 0}
        ],
        "com.apple.CoreSimulator.SimRuntime.watchOS-10-0": [],
        "legacy-runtime": [{"udid": "B1", "name": "iPhone 15", "state": "Shutdown", "extra": [1, 2]}],
        "x.com.apple.CoreSimulator.SimRuntime.tvOS-17-0": [{"udid": "C1", "name": "TV", "state": "Shutdown"}]
    }})");
    ASSERT_EQ(devices.size(), 6u);
    EXPECT_EQ(devices[0], (AmbervaleSimulatorInfo{"A3", "apple watch", "Shutdown", "iOS-17-2"}));
    EXPECT_EQ(devices[1], (AmbervaleSimulatorInfo{"A5", "Avocado", "Shutdown", "iOS-17-2"}));
    EXPECT_EQ(devices[2], (AmbervaleSimulatorInfo{"A4", "Banana", "Creating", "iOS-17-2"}));
    // Equal names from two runtimes stand next to each other, in either order.
    std::vector<std::string> sameName{devices[3].udid, devices[4].udid};
    std::sort(sameName.begin(), sameName.end());
    EXPECT_EQ(sameName, (std::vector<std::string>{"A1", "B1"}));
    EXPECT_EQ(devices[3].name, "iPhone 15");
    EXPECT_EQ(devices[4].name, "iPhone 15");
    EXPECT_EQ(devices[3].udid == "B1" ? devices[3].runtime : devices[4].runtime, "legacy-runtime");
    EXPECT_EQ(devices[5], (AmbervaleSimulatorInfo{"C1", "TV", "Shutdown", "x.tvOS-17-0"}));
}

TEST(SimctlServiceDecoding, SkipsDevicesWithoutTheirThreeTexts) {
    const Devices devices = SimctlService::decodeDeviceList(R"({"devices": {"r": [
        {"name": "No udid", "state": "Shutdown"},
        {"udid": "U2", "state": "Shutdown"},
        {"udid": "U3", "name": "No state"},
        {"udid": "U4", "name": 4, "state": "Shutdown"},
        {"udid": null, "name": "Null udid", "state": "Shutdown"},
        {"udid": "U6", "name": "Kept", "state": "Booted"}
    ]}})");
    EXPECT_EQ(devices, (Devices{{"U6", "Kept", "Booted", "r"}}));
}

TEST(SimctlServiceDecoding, AnotherShapeListsNothing) {
    for (const char* text : {
             "[]",
             "{}",
             R"({"devices": []})",
             R"({"devices": {"r": {"udid": "U1", "name": "N", "state": "Booted"}}})",
             // One stray element spoils the whole listing, not only its runtime.
             R"({"devices": {"r": [{"udid": "U1", "name": "N", "state": "Booted"}], "s": [7]}})",
             R"({"devices": null})",
         }) {
        EXPECT_EQ(SimctlService::decodeDeviceList(text), Devices{}) << text;
    }
}

TEST(SimctlServiceDecoding, TextThatIsNotJSONIsAnError) {
    for (const char* text : {"", "{\"devices\": {", "An error was encountered", "{} {}"}) {
        EXPECT_THROW(SimctlService::decodeDeviceList(text), DecodingError) << text;
    }
}

TEST(SimctlServiceDecoding, GarbledNamesAreRepairedNotRefused) {
    const Devices devices =
        SimctlService::decodeDeviceList("{\"devices\": {\"r\": [{\"udid\": \"U1\", \"name\": \"Pad \xC3\", "
                                        "\"state\": \"Booted\"}]}}");
    EXPECT_EQ(devices, (Devices{{"U1", "Pad \xEF\xBF\xBD", "Booted", "r"}}));
}

TEST(SimctlServiceTools, AFailingToolBecomesAnErrorWithItsTrimmedMessage) {
    struct Case {
        std::string name;
        ProcessResult result;
        std::int64_t code;
        std::string message;
    };
    ProcessResult killed = exited(0, "", "half a line");
    killed.terminationSignal = SIGKILL;
    const std::vector<Case> cases{
        {"standard error", exited(149, "ignored", "\n  Unable to boot device in current state: Booted \n"), 149,
         "Unable to boot device in current state: Booted"},
        {"empty standard error", exited(3, "output", ""), 3, ""},
        {"garbled standard error", exited(4, " output text\n", "bad \xFF"), 4, "output text"},
        {"both garbled", exited(5, "\xC3", "\xFF"), 5, "exit 5"},
        {"signalled", killed, 128 + SIGKILL, "half a line"},
    };
    for (const Case& c : cases) {
        FakeProcessRunner runner;
        runner.respond(kList, c.result);
        try {
            SimctlService(runner).listDevices();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), "SimctlService") << c.name;
            EXPECT_EQ(error.code(), c.code) << c.name;
            EXPECT_EQ(error.message(), c.message) << c.name;
        }
    }
}

TEST(SimctlServiceTools, RunsArgvInTheGivenEnvironmentAndPassesStartFailuresOn) {
    FakeProcessRunner runner;
    runner.respond(kList, exited(0, R"({"devices": {}})"));
    const SimctlEnvironment teammate = std::map<std::string, std::string>{{"PATH", "/team/bin"}, {"HOME", "/team"}};
    EXPECT_EQ(SimctlService(runner).listDevices(teammate), Devices{});
    ASSERT_EQ(runner.requests().size(), 1u);
    EXPECT_EQ(runner.requests()[0].argv, kList);
    EXPECT_EQ(runner.requests()[0].environment, teammate);

    FakeProcessRunner missing;
    EXPECT_THROW(SimctlService(missing).shutdown("U1"), ProcessLaunchError);
}

TEST(SimctlServiceTools, OutputBeyondTheLimitIsRefused) {
    FakeProcessRunner runner;
    runner.respond(kList, exited(0, std::string(SimctlService::kMaxToolOutput, ' ') + "{}"));
    try {
        SimctlService(runner).listDevices();
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), "SimctlService");
        EXPECT_EQ(error.code(), 413);
    }
}

// Every tool run has a limit fitting what it does; one that outlives it is
// ended and answers 408 with the runner's text naming the tool and the limit.
TEST(SimctlServiceTools, EveryToolRunHasALimitAndARunThatOutlivesItFailsNamingIt) {
    struct Case {
        const char* what;
        std::function<void(const SimctlService&)> call;
        std::vector<std::string> argv;
        std::chrono::seconds limit;
        const char* message;
    };
    const std::vector<Case> cases{
        {"list", [](const SimctlService& s) { s.listDevices(); }, kList, SimctlService::kListTimeout,
         "xcrun did not finish within 60 s and was ended"},
        {"boot", [](const SimctlService& s) { s.boot("U1"); }, {"xcrun", "simctl", "boot", "U1"},
         SimctlService::kBootTimeout, "xcrun did not finish within 300 s and was ended"},
        {"shutdown", [](const SimctlService& s) { s.shutdown("U1"); }, {"xcrun", "simctl", "shutdown", "U1"},
         SimctlService::kDeviceCommandTimeout, "xcrun did not finish within 120 s and was ended"},
        {"install", [](const SimctlService& s) { s.installApp("U1", "/b/A.app"); },
         {"xcrun", "simctl", "install", "U1", "/b/A.app"}, SimctlService::kInstallTimeout,
         "xcrun did not finish within 300 s and was ended"},
        {"launch", [](const SimctlService& s) { s.launchApp("U1", "com.e.a"); },
         {"xcrun", "simctl", "launch", "U1", "com.e.a"}, SimctlService::kDeviceCommandTimeout,
         "xcrun did not finish within 120 s and was ended"},
        {"terminate", [](const SimctlService& s) { s.terminateApp("U1", "com.e.a"); },
         {"xcrun", "simctl", "terminate", "U1", "com.e.a"}, SimctlService::kDeviceCommandTimeout,
         "xcrun did not finish within 120 s and was ended"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeProcessRunner runner;
        runner.respond(c.argv, ProcessResult{.terminationSignal = SIGKILL, .timedOut = true});
        SimctlService service(runner);
        try {
            c.call(service);
            ADD_FAILURE() << "no error";
        } catch (const Error& error) {
            EXPECT_EQ(error.code(), 408);
            EXPECT_EQ(error.message(), c.message);
        }
        ASSERT_EQ(runner.requests().size(), 1u);
        EXPECT_EQ(runner.requests()[0].timeout, std::chrono::milliseconds(c.limit));
        EXPECT_FALSE(runner.requests()[0].waitsWithoutLimit);
    }
}

TEST(SimctlServiceBoot, AnAlreadyBootedRefusalCountsAsBootedAndRevealsTheApp) {
    for (const char* refusal : {"Unable to boot device in current state: Booted", "Device ALREADY BOOTED"}) {
        FakeProcessRunner runner;
        runner.respond({"xcrun", "simctl", "boot", "U1"}, exited(149, "", refusal));
        auto windows = std::make_shared<RecordingAppWindows>();
        const SimctlEnvironment environment = std::map<std::string, std::string>{{"PATH", "/bin"}};
        SimctlService(runner, windows).boot("U1", environment);
        EXPECT_EQ(windows->reveals, std::vector<SimctlEnvironment>{environment}) << refusal;
    }
}

TEST(SimctlServiceBoot, AnyOtherRefusalIsRaisedAndNothingIsRevealed) {
    FakeProcessRunner runner;
    runner.respond({"xcrun", "simctl", "boot", "U1"}, exited(149, "", "Unable to boot device in current state: Creating"));
    auto windows = std::make_shared<RecordingAppWindows>();
    EXPECT_THROW(SimctlService(runner, windows).boot("U1"), Error);
    EXPECT_TRUE(windows->reveals.empty());
}

TEST(SimctlServiceBoot, EnsureBootedBootsAnyStateButBootedAndAnswersTheName) {
    const std::string list = R"({"devices": {"r": [
        {"udid": "ABC", "name": "Phone", "state": "Booted"},
        {"udid": "DEF", "name": "Pad", "state": "Booting"}]}})";
    FakeProcessRunner runner;
    runner.respond(kList, exited(0, list));
    runner.respond({"xcrun", "simctl", "boot", "DEF"}, exited(0));
    auto windows = std::make_shared<RecordingAppWindows>();
    SimctlService service(runner, windows);

    EXPECT_EQ(service.ensureBooted("ABC"), "Phone");
    EXPECT_EQ(runner.requests().size(), 1u);
    EXPECT_EQ(service.ensureBooted("DEF"), "Pad");
    EXPECT_EQ(runner.requests().back().argv, (std::vector<std::string>{"xcrun", "simctl", "boot", "DEF"}));
    EXPECT_EQ(windows->reveals.size(), 1u);
}

TEST(SimctlServiceBoot, AUdidMatchesOnlyInItsOwnLetterCase) {
    FakeProcessRunner runner;
    runner.respond(kList, exited(0, R"({"devices": {"r": [{"udid": "ABC", "name": "Phone", "state": "Shutdown"}]}})"));
    auto windows = std::make_shared<RecordingAppWindows>();
    SimctlService service(runner, windows);
    for (auto call : {+[](const SimctlService& s) { s.ensureBooted("abc"); },
                      +[](const SimctlService& s) { s.closeWindow("abc"); }}) {
        try {
            call(service);
            ADD_FAILURE() << "no error";
        } catch (const Error& error) {
            EXPECT_EQ(error.code(), 404);
            EXPECT_EQ(error.message(), "Unknown simulator abc");
        }
    }
    service.closeWindow("ABC");
    EXPECT_EQ(windows->closed, std::vector<std::string>{"Phone"});
}

TEST(SimctlServiceApps, AppCommandsRunTheVerbOnTheDevice) {
    FakeProcessRunner runner;
    runner.setFallback([](const ProcessRequest&) { return exited(0, "com.example.app: 4242\n"); });
    SimctlService service(runner);
    service.installApp("U1", "/builds/My App.app");
    service.launchApp("U1", "com.example.app");
    service.terminateApp("U1", "com.example.app");
    service.shutdown("U1");
    const auto requests = runner.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].argv, (std::vector<std::string>{"xcrun", "simctl", "install", "U1", "/builds/My App.app"}));
    EXPECT_EQ(requests[1].argv, (std::vector<std::string>{"xcrun", "simctl", "launch", "U1", "com.example.app"}));
    EXPECT_EQ(requests[2].argv, (std::vector<std::string>{"xcrun", "simctl", "terminate", "U1", "com.example.app"}));
    EXPECT_EQ(requests[3].argv, (std::vector<std::string>{"xcrun", "simctl", "shutdown", "U1"}));
    EXPECT_FALSE(requests[0].environment.has_value());
}

}  // namespace
}  // namespace velto
