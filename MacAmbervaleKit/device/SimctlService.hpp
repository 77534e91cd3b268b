#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MacAmbervaleKit/device/ISimulatorAppWindows.hpp"
#include "MacAmbervaleKit/isolation/TeammateLaunch.hpp"
#include "platform/ProcessRunner.hpp"
#include "protocol/wire/AmbervaleSimulatorInfo.hpp"

namespace velto {

// A teammate's whole environment for the tools an operation starts; absent
// means the tools inherit the host's environment.
using SimctlEnvironment = std::optional<std::map<std::string, std::string>>;

// Simulator devices and their apps, driven through `xcrun simctl`. Every call
// starts the tool afresh (found on the PATH of the environment in force) and
// keeps nothing between calls, so one service may serve any number of threads.
// A failing tool becomes an Error of domain "SimctlService" whose code is the
// exit status and whose message is the tool's trimmed standard error; a tool
// that cannot be started raises the runner's ProcessLaunchError unchanged.
class SimctlService {
public:
    // More than this much output from one tool is refused rather than
    // decoded: a device list is a few hundred KiB even on a crowded machine.
    static constexpr std::size_t kMaxToolOutput = 16 * 1024 * 1024;

    explicit SimctlService(IProcessRunner& runner = ProcessRunner::shared(),
                           std::shared_ptr<ISimulatorAppWindows> windows = std::make_shared<NoSimulatorAppWindows>());

    // The same service for a teammate: its tools start in the teammate's
    // sandbox, as the teammate, with the environment of `launch` whatever an
    // operation is handed, then through this service's runner. A boot
    // reveals no simulator app: that app is the owner's program on the
    // owner's desktop.
    std::shared_ptr<const SimctlService> forTeammate(std::shared_ptr<const TeammateLaunch> launch) const;

    // Runs argv (argv[0] found on the environment's PATH) and returns its
    // standard output.
    // A tool still running after `timeout` is killed with its process group
    // and fails with code 408, its message ProcessRunner::timeLimitMessage.
    std::string runEnvTool(const std::vector<std::string>& argv, const SimctlEnvironment& environment,
                           std::chrono::milliseconds timeout) const;
    // The device list answers within this long: the catalog's loop, and the
    // agent server's stop that waits for it, never hang on a stuck tool.
    static constexpr std::chrono::seconds kListTimeout{60};
    // A boot starts a whole simulated device; an install copies a bundle.
    static constexpr std::chrono::seconds kBootTimeout{300};
    static constexpr std::chrono::seconds kInstallTimeout{300};
    // Shutting a device down, launching or ending an app.
    static constexpr std::chrono::seconds kDeviceCommandTimeout{120};

    // The available devices, sorted by name without regard to letter case.
    std::vector<AmbervaleSimulatorInfo> listDevices(const SimctlEnvironment& environment = std::nullopt) const;
    // The same listing on a thread of its own; the awaiting coroutine resumes
    // on its own executor with the list or the listing's error.
    boost::asio::awaitable<std::vector<AmbervaleSimulatorInfo>> listDevicesAsync(
        SimctlEnvironment environment = std::nullopt) const;

    // Boots the device; a device that is already booted counts as booted.
    // Then reveals the simulator app.
    void boot(const std::string& udid, const SimctlEnvironment& environment = std::nullopt) const;
    // Boots the device unless it is booted; returns its name.
    std::string ensureBooted(const std::string& udid, const SimctlEnvironment& environment = std::nullopt) const;
    void shutdown(const std::string& udid, const SimctlEnvironment& environment = std::nullopt) const;
    // Closes the simulator app's windows of the device.
    void closeWindow(const std::string& udid, const SimctlEnvironment& environment = std::nullopt) const;

    void installApp(const std::string& udid, const std::string& appPath,
                    const SimctlEnvironment& environment = std::nullopt) const;
    void launchApp(const std::string& udid, const std::string& bundleIdentifier,
                   const SimctlEnvironment& environment = std::nullopt) const;
    void terminateApp(const std::string& udid, const std::string& bundleIdentifier,
                      const SimctlEnvironment& environment = std::nullopt) const;

    // The devices of a `simctl list devices -j` output, sorted; bytes that are
    // not UTF-8 are repaired first. Throws DecodingError for text that is not
    // JSON; JSON of another shape lists nothing.
    static std::vector<AmbervaleSimulatorInfo> decodeDeviceList(std::string_view output);

private:
    void runAppCommand(const std::string& verb, const std::string& udid, const std::string& argument,
                       const SimctlEnvironment& environment, std::chrono::milliseconds timeout) const;
    AmbervaleSimulatorInfo knownDevice(const std::string& udid, const SimctlEnvironment& environment) const;

    IProcessRunner* runner_;
    std::shared_ptr<IProcessRunner> ownedRunner_;
    std::shared_ptr<ISimulatorAppWindows> windows_;
    bool revealsApp_ = true;
};

}  // namespace velto
