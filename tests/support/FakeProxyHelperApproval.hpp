#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <functional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/proxy/IProxyHelperApproval.hpp"

namespace velto::test {

// A proxy helper whose status the test sets; it records the owner's
// requests. Used on the main actor only.
class FakeProxyHelperApproval final : public IProxyHelperApproval {
public:
    boost::asio::awaitable<Evaluation> evaluate(bool hasActiveProfile, ProxyHelperApprovalMemory&) override {
        co_return answer(hasActiveProfile);
    }
    boost::asio::awaitable<void> checkProtocol(ProxyHelperApprovalMemory&) override { co_return; }
    boost::asio::awaitable<SyncOutcome> syncProfile(std::string deviceId, IVeltoCloudClient&,
                                                    ProxyHelperApprovalMemory&) override {
        syncedDevices.push_back(deviceId);
        SyncOutcome outcome;
        outcome.state.deviceId = std::move(deviceId);
        outcome.state.systemProxy = status.systemProxyWord();
        outcome.evaluation = answer(status.hasActiveProfile);
        co_return outcome;
    }
    boost::asio::awaitable<Evaluation> currentStatus(bool hasActiveProfile, ProxyHelperApprovalMemory&) override {
        statusReads.push_back(hasActiveProfile);
        co_return answer(hasActiveProfile);
    }
    // As the real flow does: the observer hears that a reload runs, and its
    // resynchronisation ends the reload.
    boost::asio::awaitable<Evaluation> reloadHelper(std::string reason, ProxyHelperApprovalMemory&) override {
        reloadReasons.push_back(std::move(reason));
        if (observer.reloading) observer.reloading(true);
        if (duringReload) co_await duringReload();
        if (statusAfterReload) status = *statusAfterReload;
        if (observer.resync) co_await observer.resync();
        if (observer.reloading) observer.reloading(false);
        co_return answer(status.hasActiveProfile);
    }
    void setReloadObserver(ReloadObserver given) override { observer = std::move(given); }
    ReloadObserver observer;
    void openApprovalSettings() override { ++settingsOpened; }
    // As the real flow does: the answer is stored in the runtime's defaults.
    void dismissPrompt(ProxyHelperApprovalMemory& memory) override {
        ++dismissals;
        if (memory.defaults) memory.defaults->setBool(ProxyHelperApprovalMemory::dismissedKey, true);
    }

    // What every call answers.
    ProxyHelperApprovalStatus status;
    std::optional<ProxyHelperApprovalPrompt> prompt;
    // Replaces `status` once a reload ends.
    std::optional<ProxyHelperApprovalStatus> statusAfterReload;
    // Runs inside a reload, before it ends.
    std::function<boost::asio::awaitable<void>()> duringReload;

    std::vector<bool> statusReads;
    std::vector<std::string> reloadReasons;
    std::vector<std::string> syncedDevices;
    int settingsOpened = 0;
    int dismissals = 0;

private:
    Evaluation answer(bool hasActiveProfile) const {
        Evaluation evaluation{status, prompt};
        evaluation.status.hasActiveProfile = hasActiveProfile;
        return evaluation;
    }
};

}  // namespace velto::test
