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

boost::asio::awaitable<ProxyHelperApprovalStatus> AmbervaleRuntime::proxyHelperApprovalStatus(
    std::optional<bool> hasActiveProfile) {
    auto self = shared_from_this();
    const bool active = hasActiveProfile.value_or(proxyHelperStatus.value().hasActiveProfile);
    try {
        const auto evaluation = co_await env_.proxyHelper->currentStatus(active, proxyHelperMemory_);
        proxyHelperRegistrationError.set(evaluation.status.registrationError);
        proxyHelperStatus.set(evaluation.status);
        if (evaluation.status.level == ProxyHelperApprovalStatus::Level::ready) proxyHelperPrompt.set(std::nullopt);
    } catch (const std::exception& error) {
        AmbervaleFileLogger::logLine(std::string("proxy helper status failed: ") + error.what(), "proxy");
    }
    co_return proxyHelperStatus.value();
}

boost::asio::awaitable<void> AmbervaleRuntime::reloadProxyHelper(std::string reason) {
    auto self = shared_from_this();
    if (proxyHelperReloading.value()) co_return;
    // The reload observer publishes that it runs and applies the profile
    // again before it ends; what it leaves is published here.
    try {
        const auto evaluation = co_await env_.proxyHelper->reloadHelper(std::move(reason), proxyHelperMemory_);
        proxyHelperRegistrationError.set(evaluation.status.registrationError);
        proxyHelperStatus.set(evaluation.status);
        proxyHelperPrompt.set(evaluation.prompt);
    } catch (const std::exception& error) {
        AmbervaleFileLogger::logLine(std::string("proxy helper reload failed: ") + error.what(), "proxy");
    }
}

void AmbervaleRuntime::openProxyHelperApprovalSettings() {
    env_.proxyHelper->openApprovalSettings();
    proxyHelperPrompt.set(std::nullopt);
}

void AmbervaleRuntime::dismissProxyHelperPrompt() {
    env_.proxyHelper->dismissPrompt(proxyHelperMemory_);
    proxyHelperPrompt.set(std::nullopt);
}

}  // namespace velto
