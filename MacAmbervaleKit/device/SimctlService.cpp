#include "MacAmbervaleKit/device/SimctlService.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <thread>

#include "MacAmbervaleKit/isolation/TeammateProcessRunner.hpp"
#include "platform/ShellStatus.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/JSONText.hpp"
#include "protocol/wire/UTF8Repair.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

constexpr const char* kSimctlDomain = "SimctlService";
constexpr std::string_view kRuntimePrefix = "com.apple.CoreSimulator.SimRuntime.";

// A value that would reach simctl as an option instead of as the operand it
// stands for.
void refuseOptionLike(const std::string& value, const char* what) {
    if (value.starts_with("-")) throw Error(kSimctlDomain, 400, std::string("Invalid ") + what + ": must not start with \"-\"");
}

// The message of a failed tool: its standard error, else its standard output,
// whichever is text; a tool whose both outputs are garbled only has a status.
std::string toolFailureMessage(const ProcessResult& result, int status) {
    if (isValidUTF8(result.standardError)) return UnicodeText::trimmed(result.standardError);
    if (isValidUTF8(result.standardOutput)) return UnicodeText::trimmed(result.standardOutput);
    return "exit " + std::to_string(status);
}

std::string runtimeName(const std::string& key) {
    std::string name = key;
    for (std::size_t at = name.find(kRuntimePrefix); at != std::string::npos; at = name.find(kRuntimePrefix, at)) {
        name.erase(at, kRuntimePrefix.size());
    }
    return name;
}

bool hasExpectedShape(const Json& document) {
    if (!document.is_object()) return false;
    auto devices = document.find("devices");
    if (devices == document.end() || !devices->is_object()) return false;
    return std::all_of(devices->begin(), devices->end(), [](const Json& list) {
        return list.is_array() && std::all_of(list.begin(), list.end(), [](const Json& d) { return d.is_object(); });
    });
}

std::optional<AmbervaleSimulatorInfo> deviceFrom(const Json& device, const std::string& runtimeKey) {
    auto text = [&](const char* key) -> const std::string* {
        auto it = device.find(key);
        return it != device.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* udid = text("udid");
    const std::string* name = text("name");
    const std::string* state = text("state");
    if (!udid || !name || !state) return std::nullopt;
    auto available = device.find("isAvailable");
    if (available != device.end() && available->is_boolean() && !available->get<bool>()) return std::nullopt;
    return AmbervaleSimulatorInfo{*udid, *name, *state, runtimeName(runtimeKey)};
}

void sortByName(std::vector<AmbervaleSimulatorInfo>& devices) {
    std::vector<std::pair<std::string, AmbervaleSimulatorInfo>> keyed;
    keyed.reserve(devices.size());
    for (auto& device : devices) keyed.emplace_back(UnicodeText::lowercased(device.name), std::move(device));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    devices.clear();
    for (auto& entry : keyed) devices.push_back(std::move(entry.second));
}

bool isAlreadyBootedRefusal(const Error& error) {
    const std::string description = UnicodeText::lowercased(error.domain() + " " + std::to_string(error.code()) +
                                                             " " + error.message());
    return description.find("already booted") != std::string::npos ||
           description.find("current state: booted") != std::string::npos;
}

// Runs work on a thread of its own and resumes the awaiting coroutine on its
// executor with the result or the exception. A thread per call rather than a
// pool: a hung tool then holds only its own thread and never keeps the
// process from exiting.
template <class Result, class Work>
boost::asio::awaitable<Result> onOwnThread(Work work) {
    // Temporaries with owning captures stay out of co_await expressions: g++
    // 12 can destroy such a temporary twice.
    auto executor = co_await boost::asio::this_coro::executor;
    auto initiation = [executor, work = std::move(work)](auto handler) mutable {
        auto guard = boost::asio::make_work_guard(executor);
        std::thread([handler = std::move(handler), work = std::move(work), guard = std::move(guard)]() mutable {
            std::exception_ptr error;
            Result result{};
            try {
                result = work();
            } catch (...) {
                error = std::current_exception();
            }
            auto target = guard.get_executor();
            boost::asio::post(target, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                handler(error, std::move(result));
            });
        }).detach();
    };
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                   void(std::exception_ptr, Result)>(std::move(initiation),
                                                                                     boost::asio::use_awaitable);
}

}  // namespace

SimctlService::SimctlService(IProcessRunner& runner, std::shared_ptr<ISimulatorAppWindows> windows)
    : runner_(&runner), windows_(windows ? std::move(windows) : std::make_shared<NoSimulatorAppWindows>()) {}

std::shared_ptr<const SimctlService> SimctlService::forTeammate(std::shared_ptr<const TeammateLaunch> launch) const {
    auto service = std::make_shared<SimctlService>(*this);
    service->ownedRunner_ = std::make_shared<TeammateProcessRunner>(std::move(launch), *runner_);
    service->runner_ = service->ownedRunner_.get();
    service->revealsApp_ = false;
    return service;
}

std::string SimctlService::runEnvTool(const std::vector<std::string>& argv, const SimctlEnvironment& environment,
                                      std::chrono::milliseconds timeout) const {
    ProcessRequest request;
    request.argv = argv;
    request.environment = environment;
    request.timeout = timeout;
    request.outputLimit = kMaxToolOutput;
    // A client's command ends with the host: a stopping host does not wait
    // for a simulator to finish booting.
    request.endsWithHost = true;
    ProcessResult result = runner_->run(request);
    if (result.timedOut) throw Error(kSimctlDomain, 408, ProcessRunner::timeLimitMessage(request));
    if (result.outputLimitExceeded) {
        throw Error(kSimctlDomain, 413, argv.front() + " wrote more than 16 MiB");
    }
    if (!result.succeeded()) {
        const int status = shellStatus(result);
        throw Error(kSimctlDomain, status, toolFailureMessage(result, status));
    }
    return std::move(result.standardOutput);
}

std::vector<AmbervaleSimulatorInfo> SimctlService::decodeDeviceList(std::string_view output) {
    const Json document = parseJSON(repairedUTF8(output));
    std::vector<AmbervaleSimulatorInfo> devices;
    if (!hasExpectedShape(document)) return devices;
    for (const auto& [runtimeKey, list] : document.at("devices").items()) {
        for (const Json& device : list) {
            if (auto info = deviceFrom(device, runtimeKey)) devices.push_back(std::move(*info));
        }
    }
    sortByName(devices);
    return devices;
}

std::vector<AmbervaleSimulatorInfo> SimctlService::listDevices(const SimctlEnvironment& environment) const {
    return decodeDeviceList(runEnvTool({"xcrun", "simctl", "list", "devices", "-j"}, environment, kListTimeout));
}

boost::asio::awaitable<std::vector<AmbervaleSimulatorInfo>> SimctlService::listDevicesAsync(
    SimctlEnvironment environment) const {
    auto listing = [service = *this, environment = std::move(environment)] { return service.listDevices(environment); };
    co_return co_await onOwnThread<std::vector<AmbervaleSimulatorInfo>>(std::move(listing));
}

void SimctlService::boot(const std::string& udid, const SimctlEnvironment& environment) const {
    refuseOptionLike(udid, "udid");
    try {
        runEnvTool({"xcrun", "simctl", "boot", udid}, environment, kBootTimeout);
    } catch (const Error& error) {
        if (!isAlreadyBootedRefusal(error)) throw;
    }
    if (revealsApp_) windows_->revealSimulatorApp(environment);
}

AmbervaleSimulatorInfo SimctlService::knownDevice(const std::string& udid,
                                                  const SimctlEnvironment& environment) const {
    for (AmbervaleSimulatorInfo& device : listDevices(environment)) {
        if (device.udid == udid) return std::move(device);
    }
    throw Error(kSimctlDomain, 404, "Unknown simulator " + udid);
}

std::string SimctlService::ensureBooted(const std::string& udid, const SimctlEnvironment& environment) const {
    refuseOptionLike(udid, "udid");
    AmbervaleSimulatorInfo device = knownDevice(udid, environment);
    if (device.state != "Booted") boot(udid, environment);
    return device.name;
}

void SimctlService::shutdown(const std::string& udid, const SimctlEnvironment& environment) const {
    refuseOptionLike(udid, "udid");
    runEnvTool({"xcrun", "simctl", "shutdown", udid}, environment, kDeviceCommandTimeout);
}

void SimctlService::closeWindow(const std::string& udid, const SimctlEnvironment& environment) const {
    refuseOptionLike(udid, "udid");
    windows_->closeSimulatorWindow(knownDevice(udid, environment).name);
}

void SimctlService::installApp(const std::string& udid, const std::string& appPath,
                               const SimctlEnvironment& environment) const {
    refuseOptionLike(appPath, "app path");
    runAppCommand("install", udid, appPath, environment, kInstallTimeout);
}

void SimctlService::launchApp(const std::string& udid, const std::string& bundleIdentifier,
                              const SimctlEnvironment& environment) const {
    refuseOptionLike(bundleIdentifier, "bundle identifier");
    runAppCommand("launch", udid, bundleIdentifier, environment, kDeviceCommandTimeout);
}

void SimctlService::terminateApp(const std::string& udid, const std::string& bundleIdentifier,
                                 const SimctlEnvironment& environment) const {
    refuseOptionLike(bundleIdentifier, "bundle identifier");
    runAppCommand("terminate", udid, bundleIdentifier, environment, kDeviceCommandTimeout);
}

void SimctlService::runAppCommand(const std::string& verb, const std::string& udid, const std::string& argument,
                                  const SimctlEnvironment& environment, std::chrono::milliseconds timeout) const {
    refuseOptionLike(udid, "udid");
    runEnvTool({"xcrun", "simctl", verb, udid, argument}, environment, timeout);
}

}  // namespace velto
