#include "MacAmbervaleKit/agent/AmbervaleAgentMacMethods.hpp"

#include "MacAmbervaleKit/agent/AmbervaleAgentParams.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/device/MacAppsService.hpp"

namespace velto {
namespace {

using Result = boost::asio::awaitable<AmbervaleJSON>;
using MacApps = std::shared_ptr<const MacAppsService>;

template <class Record>
AmbervaleJSON arrayOf(const std::vector<Record>& records) {
    AmbervaleJSON::Array array;
    array.reserve(records.size());
    for (const auto& record : records) array.push_back(AmbervaleJSON::fromEncodable(record));
    return AmbervaleJSON(std::move(array));
}

// Every lambda below is named, not a temporary inside co_await: g++ 12
// destroys such temporaries twice.

Result appsList(MacApps service) {
    auto list = [service] { return service->listApps(); };
    const auto records = co_await BlockingWork::run(std::move(list));
    co_return arrayOf(records);
}

// Once the app shows a window, that window becomes the default capture
// target and the reply is the new stream target; an app without a window in
// time answers true.
Result followAppWindow(AmbervaleAgentServer& server, const AmbervaleAgentParams& params,
                       Clock::Duration timeout) {
    const auto bundleID = params.string("bundleID");
    const auto window = co_await server.pollAppWindow(bundleID, params.string("name"), timeout);
    if (!window) co_return AmbervaleJSON(true);
    co_await server.activateMediaSession(
        AmbervaleStreamTarget::window(window->windowID, window->bundleID ? window->bundleID : bundleID,
                                      window->title));
    co_return AmbervaleJSON::fromEncodable(server.currentStreamTarget());
}

// A teammate starts the owner's installed apps only: a desktop file of its
// own making would run its command as the owner.
Result appsLaunch(AmbervaleAgentServer& server, const AmbervaleAgentCall& call) {
    const AmbervaleAgentParams params(call.request);
    const auto paths = server.gates().claims(call.connection) ? MacAppsService::LaunchPaths::installedOnly
                                                              : MacAppsService::LaunchPaths::anyDesktopFile;
    auto launch = [service = server.macAppsService(), bundleID = params.string("bundleID"),
                   name = params.string("name"), path = params.string("path"), paths] {
        service->launch(bundleID, name, path, paths);
    };
    co_await BlockingWork::run(std::move(launch));
    co_return co_await followAppWindow(server, params, AmbervaleAgentMacMethods::kLaunchWindowWait);
}

Result appsFocus(AmbervaleAgentServer& server, const AmbervaleAgentCall& call) {
    const AmbervaleAgentParams params(call.request);
    auto focus = [service = server.macAppsService(), bundleID = params.string("bundleID"),
                  name = params.string("name")] { service->focus(bundleID, name); };
    co_await BlockingWork::run(std::move(focus));
    co_return co_await followAppWindow(server, params, AmbervaleAgentMacMethods::kFocusWindowWait);
}

Result windowsList(MacApps service, const AmbervaleAgentCall& call) {
    auto list = [service, bundleID = AmbervaleAgentParams(call.request).string("bundleID")] {
        return service->listWindows(bundleID);
    };
    const auto records = co_await BlockingWork::run(std::move(list));
    co_return arrayOf(records);
}

Result displaysList(MacApps service) {
    auto list = [service] { return service->listDisplays(); };
    const auto records = co_await BlockingWork::run(std::move(list));
    co_return arrayOf(records);
}

}  // namespace

void AmbervaleAgentMacMethods::route(AmbervaleAgentServer& server) {
    auto& dispatcher = server.dispatcher();
    // The service is read at every call: a test or the runtime may set
    // another desktop between runs.
    dispatcher.route(AmbervaleRPCMethod::macAppsList,
                     [&server](const AmbervaleAgentCall&) { return appsList(server.macAppsService()); });
    dispatcher.route(AmbervaleRPCMethod::macAppsLaunch,
                     [&server](const AmbervaleAgentCall& call) { return appsLaunch(server, call); });
    dispatcher.route(AmbervaleRPCMethod::macAppsFocus,
                     [&server](const AmbervaleAgentCall& call) { return appsFocus(server, call); });
    dispatcher.route(AmbervaleRPCMethod::macWindowsList, [&server](const AmbervaleAgentCall& call) {
        return windowsList(server.macAppsService(), call);
    });
    dispatcher.route(AmbervaleRPCMethod::macDisplaysList,
                     [&server](const AmbervaleAgentCall&) { return displaysList(server.macAppsService()); });
}

}  // namespace velto
