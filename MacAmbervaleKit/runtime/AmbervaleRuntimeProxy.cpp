// The runtime's entry to the proxy profile flow: the flow does the work
// (on workers where it waits for the helper or git); the runtime publishes
// what it found and reports it to the cloud.

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"

namespace velto {

boost::asio::awaitable<void> AmbervaleRuntime::syncProxyProfile(std::string deviceId) {
    auto self = shared_from_this();
    if (!env_.cloud) co_return;
    auto outcome = co_await env_.proxyHelper->syncProfile(deviceId, *env_.cloud, proxyHelperMemory_);
    proxyHelperStatus.set(outcome.evaluation.status);
    proxyHelperPrompt.set(outcome.evaluation.prompt);
    proxyHelperRegistrationError.set(outcome.evaluation.status.registrationError);
    proxyState.set(outcome.state);
    try {
        co_await env_.cloud->reportProxyState(deviceId, outcome.state);
    } catch (const std::exception&) {
        // The published state stands; a failed report is not retried here.
    }
}

void AmbervaleRuntime::observeProxyHelperReloads() {
    // The flow belongs to this runtime and never outlives it.
    env_.proxyHelper->setReloadObserver(IProxyHelperApproval::ReloadObserver{
        [this](bool running) { proxyHelperReloading.set(running); },
        [this] { return resyncProxyProfile(); },
    });
}

boost::asio::awaitable<void> AmbervaleRuntime::resyncProxyProfile() {
    auto self = shared_from_this();
    if (const auto deviceId = cloudDeviceId.value()) co_await syncProxyProfile(*deviceId);
}

}  // namespace velto
