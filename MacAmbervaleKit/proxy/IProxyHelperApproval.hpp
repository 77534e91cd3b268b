#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

#include "protocol/cloud/IVeltoCloudClient.hpp"
#include "protocol/proxy/DeviceProxyState.hpp"

#include "MacAmbervaleKit/proxy/ProxyHelperApprovalMemory.hpp"
#include "MacAmbervaleKit/proxy/ProxyHelperApprovalPrompt.hpp"
#include "MacAmbervaleKit/proxy/ProxyHelperApprovalStatus.hpp"

namespace velto {

// Whether the privileged proxy helper is registered and approved, and what
// to ask the owner about it.
class IProxyHelperApproval {
public:
    struct Evaluation {
        ProxyHelperApprovalStatus status;
        // A question for the owner, when one is due.
        std::optional<ProxyHelperApprovalPrompt> prompt;
    };

    virtual ~IProxyHelperApproval() = default;

    // Finds out the helper's state, registers it or decides to ask.
    virtual boost::asio::awaitable<Evaluation> evaluate(bool hasActiveProfile, ProxyHelperApprovalMemory& memory) = 0;
    // The status as it stands, without registering or asking anything; an
    // open question goes once the helper runs.
    virtual boost::asio::awaitable<Evaluation> currentStatus(bool hasActiveProfile,
                                                             ProxyHelperApprovalMemory& memory) = 0;
    // Reloads the helper (a request during a reload does nothing) and tells
    // where it stands afterwards.
    virtual boost::asio::awaitable<Evaluation> reloadHelper(std::string reason, ProxyHelperApprovalMemory& memory) = 0;
    // Asks the helper for its protocol version and reloads a stale one, at
    // most once per run.
    virtual boost::asio::awaitable<void> checkProtocol(ProxyHelperApprovalMemory& memory) = 0;

    // One synchronisation of the account's proxy profile: fetched from the
    // cloud, validated, applied to the user's tools and through the helper
    // (or cleared), with the state to publish and report.
    struct SyncOutcome {
        DeviceProxyState state;
        Evaluation evaluation;
    };
    virtual boost::asio::awaitable<SyncOutcome> syncProfile(std::string deviceId, IVeltoCloudClient& cloud,
                                                            ProxyHelperApprovalMemory& memory) = 0;
    // What a reload of the helper tells its owner: that one is running (the
    // window shows it) and, once the helper is back, that the profile must
    // be synchronised again, because the run that met the stale or silent
    // helper may not have reached it. `resync` finishes, published and
    // reported, before the reload ends.
    struct ReloadObserver {
        std::function<void(bool running)> reloading;
        std::function<boost::asio::awaitable<void>()> resync;
    };
    virtual void setReloadObserver(ReloadObserver observer) { (void)observer; }

    // The owner's answers to the prompt.
    virtual void openApprovalSettings() {}
    virtual void dismissPrompt(ProxyHelperApprovalMemory& memory) { (void)memory; }
};

}  // namespace velto
