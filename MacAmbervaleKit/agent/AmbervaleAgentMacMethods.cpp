#include "MacAmbervaleKit/agent/AmbervaleAgentMacMethods.hpp"

#include "MacAmbervaleKit/agent/AmbervaleAgentParams.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/device/MacAppsService.hpp"
#include "platform/X11DesktopSession.hpp"

namespace velto {
namespace {

using Result = boost::asio::awaitable<AmbervaleJSON>;
using Service = std::shared_ptr<const MacAppsService>;

template <class Record>
AmbervaleJSON arrayOf(const std::vector<Record>& records) {
    AmbervaleJSON::Array array;
    array.reserve(records.size());
    for (const auto& record : records) array.push_back(AmbervaleJSON::fromEncodable(record));
    return AmbervaleJSON(std::move(array));
}

// Every lambda below is named, not a temporary inside co_await: g++ 12
// destroys such temporaries twice.

Result appsList(Service service) {
    auto list = [service] { return service->listApps(); };
    const auto records = co_await BlockingWork::run(std::move(list));
    co_return arrayOf(records);
}

Result appsLaunch(Service service, const AmbervaleAgentCall& call) {
    const AmbervaleAgentParams params(call.request);
    auto launch = [service, bundleID = params.string("bundleID"), name = params.string("name"),
                   path = params.string("path")] { service->launch(bundleID, name, path); };
    co_await BlockingWork::run(std::move(launch));
    co_return AmbervaleJSON(true);
}

Result appsFocus(Service service, const AmbervaleAgentCall& call) {
    const AmbervaleAgentParams params(call.request);
    auto focus = [service, bundleID = params.string("bundleID"), name = params.string("name")] {
        service->focus(bundleID, name);
    };
    co_await BlockingWork::run(std::move(focus));
    co_return AmbervaleJSON(true);
}

Result windowsList(Service service, const AmbervaleAgentCall& call) {
    auto list = [service, bundleID = AmbervaleAgentParams(call.request).string("bundleID")] {
        return service->listWindows(bundleID);
    };
    const auto records = co_await BlockingWork::run(std::move(list));
    co_return arrayOf(records);
}

Result displaysList(Service service) {
    auto list = [service] { return service->listDisplays(); };
    const auto records = co_await BlockingWork::run(std::move(list));
    co_return arrayOf(records);
}

}  // namespace

void AmbervaleAgentMacMethods::route(AmbervaleAgentServer& server, std::shared_ptr<IDesktopSession> session) {
    if (!session) session = std::make_shared<X11DesktopSession>();
    Service service = std::make_shared<const MacAppsService>(std::move(session));
    auto& dispatcher = server.dispatcher();
    dispatcher.route(AmbervaleRPCMethod::macAppsList, [service](const AmbervaleAgentCall&) { return appsList(service); });
    dispatcher.route(AmbervaleRPCMethod::macAppsLaunch,
                     [service](const AmbervaleAgentCall& call) { return appsLaunch(service, call); });
    dispatcher.route(AmbervaleRPCMethod::macAppsFocus,
                     [service](const AmbervaleAgentCall& call) { return appsFocus(service, call); });
    dispatcher.route(AmbervaleRPCMethod::macWindowsList,
                     [service](const AmbervaleAgentCall& call) { return windowsList(service, call); });
    dispatcher.route(AmbervaleRPCMethod::macDisplaysList,
                     [service](const AmbervaleAgentCall&) { return displaysList(service); });
}

}  // namespace velto
