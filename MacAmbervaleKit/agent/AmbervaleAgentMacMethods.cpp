#include "MacAmbervaleKit/agent/AmbervaleAgentMacMethods.hpp"

#include "MacAmbervaleKit/agent/AmbervaleAgentGates.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentMethodContext.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentParams.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/device/MacAppsService.hpp"

namespace velto {
namespace {

using Result = boost::asio::awaitable<AmbervaleJSON>;

template <class Record>
AmbervaleJSON arrayOf(const std::vector<Record>& records) {
    AmbervaleJSON::Array array;
    array.reserve(records.size());
    for (const auto& record : records) array.push_back(AmbervaleJSON::fromEncodable(record));
    return AmbervaleJSON(std::move(array));
}

// Every lambda below is named, not a temporary inside co_await: g++ 12
// destroys such temporaries twice.

// The service is read at every call: a test or the runtime may set another
// desktop between runs.
Result appsList(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    auto list = [service = context.macAppsService()] { return service->listApps(); };
    const auto records = co_await BlockingWork::run(call.caller.party, std::move(list));
    co_return arrayOf(records);
}

// Once the app shows a window, that window becomes the default capture
// target and the reply is the new stream target; an app without a window in
// time answers true.
Result followAppWindow(AmbervaleAgentMethodContext& context, const AmbervaleAgentParams& params,
                       Clock::Duration timeout) {
    const auto bundleID = params.string("bundleID");
    const auto window =
        co_await AmbervaleAgentMacMethods::pollAppWindow(context, bundleID, params.string("name"), timeout);
    if (!window) co_return AmbervaleJSON(true);
    co_await context.activateMediaSession(
        AmbervaleStreamTarget::window(window->windowID, window->bundleID ? window->bundleID : bundleID,
                                      window->title));
    co_return AmbervaleJSON::fromEncodable(context.currentStreamTarget());
}

// A teammate starts the owner's installed apps only: a desktop file of its
// own making would run its command as the owner.
Result appsLaunch(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    const AmbervaleAgentParams params(call.request);
    const auto paths = call.caller.claims ? MacAppsService::LaunchPaths::installedOnly
                                          : MacAppsService::LaunchPaths::anyDesktopFile;
    auto launch = [service = context.macAppsService(), bundleID = params.string("bundleID"),
                   name = params.string("name"), path = params.string("path"), paths] {
        service->launch(bundleID, name, path, paths);
    };
    co_await BlockingWork::run(call.caller.party, std::move(launch));
    co_return co_await followAppWindow(context, params, AmbervaleAgentMacMethods::kLaunchWindowWait);
}

Result appsFocus(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    const AmbervaleAgentParams params(call.request);
    auto focus = [service = context.macAppsService(), bundleID = params.string("bundleID"),
                  name = params.string("name")] { service->focus(bundleID, name); };
    co_await BlockingWork::run(call.caller.party, std::move(focus));
    co_return co_await followAppWindow(context, params, AmbervaleAgentMacMethods::kFocusWindowWait);
}

Result windowsList(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    auto list = [service = context.macAppsService(), bundleID = AmbervaleAgentParams(call.request).string("bundleID")] {
        return service->listWindows(bundleID);
    };
    const auto records = co_await BlockingWork::run(call.caller.party, std::move(list));
    co_return arrayOf(records);
}

Result displaysList(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    auto list = [service = context.macAppsService()] { return service->listDisplays(); };
    const auto records = co_await BlockingWork::run(call.caller.party, std::move(list));
    co_return arrayOf(records);
}

}  // namespace

// The first probe is immediate, so an existing window costs no wait; no
// probe is made once the deadline has passed.
boost::asio::awaitable<std::optional<AmbervaleMacWindow>> AmbervaleAgentMacMethods::pollAppWindow(
    AmbervaleAgentMethodContext& context, std::optional<std::string> bundleID, std::optional<std::string> ownerName,
    Clock::Duration timeout) {
    constexpr auto kProbeInterval = std::chrono::milliseconds(400);
    Clock& waits = context.clock();
    const Clock::TimePoint deadline = waits.now() + timeout;
    std::shared_ptr<const MacAppsService> service = context.macAppsService();
    for (;;) {
        // A desktop that cannot be read right now has no window yet either.
        auto probe = [service, bundleID, ownerName]() -> std::optional<AmbervaleMacWindow> {
            try {
                return service->primaryWindow(bundleID, ownerName);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
        if (auto window = co_await BlockingWork::run(std::move(probe))) co_return window;
        co_await waits.sleep(kProbeInterval);
        if (waits.now() >= deadline) co_return std::nullopt;
    }
}

std::span<const AmbervaleAgentMethodEntry> AmbervaleAgentMacMethods::methods() {
    static constexpr AmbervaleAgentMethodEntry table[] = {
        {AmbervaleRPCMethod::macAppsList, appsList},
        {AmbervaleRPCMethod::macAppsLaunch, appsLaunch},
        {AmbervaleRPCMethod::macAppsFocus, appsFocus},
        {AmbervaleRPCMethod::macWindowsList, windowsList},
        {AmbervaleRPCMethod::macDisplaysList, displaysList},
    };
    return table;
}

}  // namespace velto
