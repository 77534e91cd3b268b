#include "MacAmbervaleKit/agent/AmbervaleAgentSimulatorMethods.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "MacAmbervaleKit/agent/AmbervaleAgentMethodContext.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentParams.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/device/SimctlService.hpp"

namespace velto {
namespace {

using Result = boost::asio::awaitable<AmbervaleJSON>;
using Simctl = std::shared_ptr<const SimctlService>;

// The service a call's tools run through: the host's for the owner, the
// teammate's sandbox for a teammate. The context's is read at every call:
// the runtime may hand it another one between runs.
Simctl serviceFor(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    Simctl service = context.simctlService();
    return call.teammate ? service->forTeammate(call.teammate) : service;
}

// A missing "udid" or argument reads as the empty text, which the simulator
// tool then refuses in its own words.
std::string textParam(const AmbervaleAgentCall& call, std::string_view name) {
    return AmbervaleAgentParams(call.request).text(name);
}

Result simulatorsList(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    const Simctl service = serviceFor(context, call);
    auto list = [service, environment = call.tenantEnvironment] { return service->listDevices(environment); };
    const auto devices = co_await BlockingWork::run(call.caller.party, std::move(list));
    AmbervaleJSON::Array listed;
    listed.reserve(devices.size());
    for (const auto& device : devices) listed.push_back(AmbervaleJSON::fromEncodable(device));
    co_return AmbervaleJSON(std::move(listed));
}

// The chosen simulator becomes the focus and the default capture target. The
// focus keeps its new value even when the router then refuses the target.
boost::asio::awaitable<MediaSessionRef> focusSimulator(AmbervaleAgentMethodContext& context, const std::string& udid,
                                                       const std::string& name) {
    context.setFocusedDevice(name, udid);
    co_return co_await context.activateMediaSession(AmbervaleStreamTarget::simulator(udid, name));
}

// A failed boot is the reply; once booted, a failed look-up of the device's
// name only means the host does not learn which simulator was chosen.
Result simulatorsBoot(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    const Simctl service = serviceFor(context, call);
    const std::string udid = textParam(call, "udid");
    auto boot = [service, udid, environment = call.tenantEnvironment]() -> std::optional<std::string> {
        service->boot(udid, environment);
        try {
            return service->ensureBooted(udid, environment);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    const std::optional<std::string> name = co_await BlockingWork::runAlone(std::move(boot));
    if (name) co_await focusSimulator(context, udid, *name);
    co_return AmbervaleJSON(true);
}

// An unknown or unbootable simulator is the reply, and nothing changes.
Result simulatorsFocus(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    const Simctl service = serviceFor(context, call);
    const std::string udid = textParam(call, "udid");
    auto ensureBooted = [service, udid, environment = call.tenantEnvironment] {
        return service->ensureBooted(udid, environment);
    };
    const std::string name = co_await BlockingWork::runAlone(std::move(ensureBooted));
    const MediaSessionRef session = co_await focusSimulator(context, udid, name);
    co_return AmbervaleJSON(AmbervaleJSON::Object{
        {"udid", udid},
        {"name", name},
        {"targetKey", session.key},
        {"sessionCount", static_cast<std::int64_t>(context.mediaRouter().sessionCount())},
        {"sessionLimit", static_cast<std::int64_t>(context.mediaRouter().sessionCeiling())},
    });
}

// A simulator that is off or hidden can no longer be the one the client
// chose, and its capture session has nothing left to show.
void forgetSimulator(AmbervaleAgentMethodContext& context, const std::string& udid) {
    if (context.focusedDeviceUDID() == udid) {
        context.setFocusedDevice(std::nullopt, std::nullopt);
        context.currentEngine()->resetTarget();
    }
    context.retireSimulatorSession(udid);
}

using DeviceCommand = void (SimctlService::*)(const std::string&, const SimctlEnvironment&) const;

Result simulatorsEnd(AmbervaleAgentMethodContext& context, DeviceCommand command, const AmbervaleAgentCall& call) {
    const Simctl service = serviceFor(context, call);
    const std::string udid = textParam(call, "udid");
    auto run = [service, command, udid, environment = call.tenantEnvironment] {
        ((*service).*command)(udid, environment);
    };
    co_await BlockingWork::runAlone(std::move(run));
    forgetSimulator(context, udid);
    co_return AmbervaleJSON(true);
}

// The three app methods differ only in the service call and the name of the
// member that follows the udid.
using AppCommand = void (SimctlService::*)(const std::string&, const std::string&, const SimctlEnvironment&) const;

Result appCommand(AmbervaleAgentMethodContext& context, AppCommand command, std::string_view argumentName,
                  const AmbervaleAgentCall& call) {
    auto run = [service = serviceFor(context, call), command, udid = textParam(call, "udid"),
                argument = textParam(call, argumentName), environment = call.tenantEnvironment] {
        ((*service).*command)(udid, argument, environment);
    };
    co_await BlockingWork::runAlone(std::move(run));
    co_return AmbervaleJSON(true);
}

Result simulatorsShutdown(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    return simulatorsEnd(context, &SimctlService::shutdown, call);
}

Result simulatorsCloseWindow(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    return simulatorsEnd(context, &SimctlService::closeWindow, call);
}

Result simulatorAppsInstall(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    return appCommand(context, &SimctlService::installApp, "path", call);
}

Result simulatorAppsLaunch(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    return appCommand(context, &SimctlService::launchApp, "bundleID", call);
}

Result simulatorAppsTerminate(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    return appCommand(context, &SimctlService::terminateApp, "bundleID", call);
}

}  // namespace

std::span<const AmbervaleAgentMethodEntry> AmbervaleAgentSimulatorMethods::methods() {
    static constexpr AmbervaleAgentMethodEntry table[] = {
        {AmbervaleRPCMethod::simulatorsList, simulatorsList},
        {AmbervaleRPCMethod::simulatorsBoot, simulatorsBoot},
        {AmbervaleRPCMethod::simulatorsFocus, simulatorsFocus},
        {AmbervaleRPCMethod::simulatorsShutdown, simulatorsShutdown},
        {AmbervaleRPCMethod::simulatorsCloseWindow, simulatorsCloseWindow},
        {AmbervaleRPCMethod::appsInstall, simulatorAppsInstall},
        {AmbervaleRPCMethod::appsLaunch, simulatorAppsLaunch},
        {AmbervaleRPCMethod::appsTerminate, simulatorAppsTerminate},
    };
    return table;
}

}  // namespace velto
