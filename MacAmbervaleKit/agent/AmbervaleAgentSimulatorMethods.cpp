#include "MacAmbervaleKit/agent/AmbervaleAgentSimulatorMethods.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "MacAmbervaleKit/agent/AmbervaleAgentParams.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/device/SimctlService.hpp"

namespace velto {
namespace {

using Result = boost::asio::awaitable<AmbervaleJSON>;
using Simctl = std::shared_ptr<const SimctlService>;

// The service a call's tools run through: the host's for the owner, the
// teammate's sandbox for a teammate.
Simctl serviceFor(Simctl service, const AmbervaleAgentCall& call) {
    return call.teammate ? service->forTeammate(call.teammate) : service;
}

// A missing "udid" or argument reads as the empty text, which the simulator
// tool then refuses in its own words.
std::string textParam(const AmbervaleAgentCall& call, std::string_view name) {
    return AmbervaleAgentParams(call.request).text(name);
}

Result simulatorsList(Simctl service, const AmbervaleAgentCall& call) {
    auto list = [service, environment = call.tenantEnvironment] { return service->listDevices(environment); };
    const auto devices = co_await BlockingWork::run(std::move(list));
    AmbervaleJSON::Array listed;
    listed.reserve(devices.size());
    for (const auto& device : devices) listed.push_back(AmbervaleJSON::fromEncodable(device));
    co_return AmbervaleJSON(std::move(listed));
}

// The chosen simulator becomes the server's focus and the default capture
// target. The focus fields keep their new values even when the router then
// refuses the target.
boost::asio::awaitable<MediaSessionRef> focusSimulator(AmbervaleAgentServer& server, const std::string& udid,
                                                       const std::string& name) {
    server.lastFocusedDeviceName = name;
    server.lastFocusedDeviceUDID = udid;
    co_return co_await server.activateMediaSession(AmbervaleStreamTarget::simulator(udid, name));
}

// A failed boot is the reply; once booted, a failed look-up of the device's
// name only means the server does not learn which simulator was chosen.
Result simulatorsBoot(AmbervaleAgentServer& server, Simctl service, const AmbervaleAgentCall& call) {
    const std::string udid = textParam(call, "udid");
    auto boot = [service, udid, environment = call.tenantEnvironment]() -> std::optional<std::string> {
        service->boot(udid, environment);
        try {
            return service->ensureBooted(udid, environment);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    const std::optional<std::string> name = co_await BlockingWork::run(std::move(boot));
    if (name) co_await focusSimulator(server, udid, *name);
    co_return AmbervaleJSON(true);
}

// An unknown or unbootable simulator is the reply, and nothing changes.
Result simulatorsFocus(AmbervaleAgentServer& server, Simctl service, const AmbervaleAgentCall& call) {
    const std::string udid = textParam(call, "udid");
    auto ensureBooted = [service, udid, environment = call.tenantEnvironment] {
        return service->ensureBooted(udid, environment);
    };
    const std::string name = co_await BlockingWork::run(std::move(ensureBooted));
    const MediaSessionRef session = co_await focusSimulator(server, udid, name);
    co_return AmbervaleJSON(AmbervaleJSON::Object{
        {"udid", udid},
        {"name", name},
        {"targetKey", session.key},
        {"sessionCount", static_cast<std::int64_t>(server.mediaRouter().sessionCount())},
        {"sessionLimit", static_cast<std::int64_t>(server.mediaRouter().sessionCeiling())},
    });
}

// A simulator that is off or hidden can no longer be the one the client
// chose, and its capture session has nothing left to show.
void forgetSimulator(AmbervaleAgentServer& server, const std::string& udid) {
    if (server.lastFocusedDeviceUDID == udid) {
        server.lastFocusedDeviceName.reset();
        server.lastFocusedDeviceUDID.reset();
        server.currentEngine()->resetTarget();
    }
    server.retireSimulatorSession(udid);
}

using DeviceCommand = void (SimctlService::*)(const std::string&, const SimctlEnvironment&) const;

Result simulatorsEnd(AmbervaleAgentServer& server, Simctl service, DeviceCommand command,
                     const AmbervaleAgentCall& call) {
    const std::string udid = textParam(call, "udid");
    auto run = [service, command, udid, environment = call.tenantEnvironment] {
        ((*service).*command)(udid, environment);
    };
    co_await BlockingWork::run(std::move(run));
    forgetSimulator(server, udid);
    co_return AmbervaleJSON(true);
}

// The three app methods differ only in the service call and the name of the
// member that follows the udid.
using AppCommand = void (SimctlService::*)(const std::string&, const std::string&, const SimctlEnvironment&) const;

Result appCommand(Simctl service, AppCommand command, std::string_view argumentName,
                  const AmbervaleAgentCall& call) {
    auto run = [service, command, udid = textParam(call, "udid"), argument = textParam(call, argumentName),
                environment = call.tenantEnvironment] { ((*service).*command)(udid, argument, environment); };
    co_await BlockingWork::run(std::move(run));
    co_return AmbervaleJSON(true);
}

}  // namespace

void AmbervaleAgentSimulatorMethods::route(AmbervaleAgentServer& server) {
    AmbervaleAgentDispatcher& dispatcher = server.dispatcher();
    // The service is read at every call: the runtime may hand the server
    // another one between runs.
    dispatcher.route(AmbervaleRPCMethod::simulatorsList, [&server](const AmbervaleAgentCall& call) -> Result {
        return simulatorsList(serviceFor(server.simctlService(), call), call);
    });
    dispatcher.route(AmbervaleRPCMethod::simulatorsBoot, [&server](const AmbervaleAgentCall& call) -> Result {
        return simulatorsBoot(server, serviceFor(server.simctlService(), call), call);
    });
    dispatcher.route(AmbervaleRPCMethod::simulatorsFocus, [&server](const AmbervaleAgentCall& call) -> Result {
        return simulatorsFocus(server, serviceFor(server.simctlService(), call), call);
    });
    dispatcher.route(AmbervaleRPCMethod::simulatorsShutdown, [&server](const AmbervaleAgentCall& call) -> Result {
        return simulatorsEnd(server, serviceFor(server.simctlService(), call), &SimctlService::shutdown, call);
    });
    dispatcher.route(AmbervaleRPCMethod::simulatorsCloseWindow, [&server](const AmbervaleAgentCall& call) -> Result {
        return simulatorsEnd(server, serviceFor(server.simctlService(), call), &SimctlService::closeWindow, call);
    });
    const struct {
        AmbervaleRPCMethod method;
        AppCommand command;
        const char* argumentName;
    } appMethods[] = {
        {AmbervaleRPCMethod::appsInstall, &SimctlService::installApp, "path"},
        {AmbervaleRPCMethod::appsLaunch, &SimctlService::launchApp, "bundleID"},
        {AmbervaleRPCMethod::appsTerminate, &SimctlService::terminateApp, "bundleID"},
    };
    for (const auto& app : appMethods) {
        dispatcher.route(app.method, [&server, app](const AmbervaleAgentCall& call) -> Result {
            return appCommand(serviceFor(server.simctlService(), call), app.command, app.argumentName, call);
        });
    }
}

}  // namespace velto
