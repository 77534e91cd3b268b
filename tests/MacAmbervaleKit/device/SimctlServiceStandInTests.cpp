// SimctlService against the stand-in simulator tool, found through the PATH
// of the environment the service is given (the test process's own PATH stays
// as it is).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <functional>
#include <sstream>
#include <thread>

#include "MacAmbervaleKit/device/SimctlService.hpp"
#include "protocol/wire/Error.hpp"
#include "support/SimulatorStandIn.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using Devices = std::vector<AmbervaleSimulatorInfo>;

const std::string kStandInPhone = "8A1F2C7E-0B9D-4C1E-9F00-1A2B3C4D5E01";
const std::string kStandInPad = "8A1F2C7E-0B9D-4C1E-9F00-1A2B3C4D5E02";
const std::string kSE = "8A1F2C7E-0B9D-4C1E-9F00-1A2B3C4D5E03";

class CountingAppWindows final : public ISimulatorAppWindows {
public:
    void revealSimulatorApp(const SimctlEnvironment&) override { ++reveals; }
    void closeSimulatorWindow(const std::string&) override {}
    int reveals = 0;
};

class SimctlServiceStandIn : public ::testing::Test {
protected:
    SimctlEnvironment environment() const { return folder.environment(); }
    // Every run of the stand-in, one JSON array of its arguments each.
    std::vector<nlohmann::json> invocations() const {
        std::vector<nlohmann::json> lines;
        std::istringstream log(test::readFile(folder / "invocations.log"));
        for (std::string line; std::getline(log, line);) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }
    Error errorOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const Error& error) {
            return error;
        }
        ADD_FAILURE() << "no error";
        return Error("none", 0, "");
    }

    test::SimulatorStandIn folder;
    std::shared_ptr<CountingAppWindows> windows = std::make_shared<CountingAppWindows>();
    SimctlService service{ProcessRunner::shared(), windows};
};

TEST_F(SimctlServiceStandIn, ListsTheDefaultTable) {
    EXPECT_EQ(service.listDevices(environment()), (Devices{{kStandInPad, "iPad Air", "Shutdown", "iOS-17-2"},
                                                            {kStandInPhone, "iPhone 15", "Shutdown", "iOS-17-2"},
                                                            {kSE, "iPhone SE", "Shutdown", "iOS-16-4"}}));
    EXPECT_EQ(invocations(), std::vector<nlohmann::json>{nlohmann::json({"simctl", "list", "devices", "-j"})});
}

TEST_F(SimctlServiceStandIn, ListsASeededTableWithoutItsUnavailableDevices) {
    test::writeFile(folder / "devices.json", R"({"devices": {
        "com.apple.CoreSimulator.SimRuntime.iOS-17-2": [
            {"udid": "U1", "name": "zeta", "state": "Booted", "isAvailable": true},
            {"udid": "U2", "name": "Alpha", "state": "Shutdown", "isAvailable": false}],
        "com.apple.CoreSimulator.SimRuntime.xrOS-1-0": [{"udid": "U3", "name": "Beta", "state": "Shutdown"}]}})");
    EXPECT_EQ(service.listDevices(environment()),
              (Devices{{"U3", "Beta", "Shutdown", "xrOS-1-0"}, {"U1", "zeta", "Booted", "iOS-17-2"}}));
}

TEST_F(SimctlServiceStandIn, BootingTwiceSucceedsWhileTheToolRefusesTheSecondBoot) {
    service.boot(kStandInPhone, environment());
    EXPECT_EQ(service.listDevices(environment())[1].state, "Booted");

    const Error refusal = errorOf([&] {
        service.runEnvTool({"xcrun", "simctl", "boot", kStandInPhone}, environment(), SimctlService::kBootTimeout);
    });
    EXPECT_EQ(refusal.domain(), "SimctlService");
    EXPECT_EQ(refusal.code(), 149);
    EXPECT_EQ(refusal.message(), "Unable to boot device in current state: Booted");

    service.boot(kStandInPhone, environment());
    EXPECT_EQ(windows->reveals, 2);
    EXPECT_EQ(service.ensureBooted(kStandInPhone, environment()), "iPhone 15");
    EXPECT_EQ(windows->reveals, 2);
}

TEST_F(SimctlServiceStandIn, ShutsDownAndRunsAppsOnABootedDevice) {
    const Error notBooted = errorOf([&] { service.launchApp(kStandInPad, "com.example.app", environment()); });
    EXPECT_EQ(notBooted.message(), "Unable to lookup in current state: Shutdown");

    EXPECT_EQ(service.ensureBooted(kStandInPad, environment()), "iPad Air");
    service.installApp(kStandInPad, folder.path().string(), environment());
    service.launchApp(kStandInPad, "com.example.app", environment());
    EXPECT_EQ(service.runEnvTool({"xcrun", "simctl", "launch", kStandInPad, "com.example.other"}, environment(),
                                 SimctlService::kDeviceCommandTimeout),
              "com.example.other: 41001\n");
    service.terminateApp(kStandInPad, "com.example.app", environment());
    EXPECT_EQ(errorOf([&] { service.terminateApp(kStandInPad, "com.example.app", environment()); }).message(),
              "found nothing to terminate");

    service.shutdown(kStandInPad, environment());
    EXPECT_EQ(service.listDevices(environment())[0].state, "Shutdown");
    EXPECT_EQ(errorOf([&] { service.shutdown(kStandInPad, environment()); }).message(),
              "Unable to shutdown device in current state: Shutdown");
}

TEST_F(SimctlServiceStandIn, ValuesThatLookLikeOptionsNeverReachTheTool) {
    const std::vector<std::pair<std::string, std::function<void()>>> calls{
        {"boot", [&] { service.boot("-h", environment()); }},
        {"ensureBooted", [&] { service.ensureBooted("--set", environment()); }},
        {"shutdown", [&] { service.shutdown("-all", environment()); }},
        {"closeWindow", [&] { service.closeWindow("-x", environment()); }},
        {"install udid", [&] { service.installApp("-u", "/apps/App.app", environment()); }},
        {"install path", [&] { service.installApp(kStandInPhone, "-rf", environment()); }},
        {"launch udid", [&] { service.launchApp("-", "com.example.app", environment()); }},
        {"launch bundle", [&] { service.launchApp(kStandInPhone, "--console", environment()); }},
        {"terminate udid", [&] { service.terminateApp("-1", "com.example.app", environment()); }},
        {"terminate bundle", [&] { service.terminateApp(kStandInPhone, "-w", environment()); }},
    };
    for (const auto& [name, call] : calls) {
        const Error refusal = errorOf(call);
        EXPECT_EQ(refusal.domain(), "SimctlService") << name;
        EXPECT_EQ(refusal.code(), 400) << name;
    }
    EXPECT_TRUE(invocations().empty());
    EXPECT_EQ(windows->reveals, 0);
}

TEST_F(SimctlServiceStandIn, TheAsynchronousListingResumesOnTheCallersExecutor) {
    boost::asio::io_context io;
    auto listing = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<std::pair<Devices, std::thread::id>> {
            SimctlEnvironment standIn = environment();
            Devices devices = co_await service.listDevicesAsync(standIn);
            co_return std::make_pair(devices, std::this_thread::get_id());
        },
        boost::asio::use_future);
    io.run();
    const auto [devices, resumedOn] = listing.get();
    EXPECT_EQ(devices, service.listDevices(environment()));
    EXPECT_TRUE(resumedOn == std::this_thread::get_id());

    io.restart();
    SimctlEnvironment nowhere = std::map<std::string, std::string>{{"PATH", folder.path().string()}};
    auto failing = boost::asio::co_spawn(io, service.listDevicesAsync(nowhere), boost::asio::use_future);
    io.run();
    EXPECT_THROW(failing.get(), ProcessLaunchError);
}

}  // namespace
}  // namespace velto
