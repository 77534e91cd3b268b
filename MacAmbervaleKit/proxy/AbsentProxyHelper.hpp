#pragma once

#include "MacAmbervaleKit/proxy/IProxyHelperApproval.hpp"

namespace velto {

// The proxy helper of a host that ships none: there is nothing to register,
// approve or reload, so the owner is never asked. The status says that the
// helper is not in this build.
class AbsentProxyHelper final : public IProxyHelperApproval {
public:
    boost::asio::awaitable<Evaluation> evaluate(bool hasActiveProfile, ProxyHelperApprovalMemory& memory) override;
    boost::asio::awaitable<void> checkProtocol(ProxyHelperApprovalMemory& memory) override;
    boost::asio::awaitable<Evaluation> currentStatus(bool hasActiveProfile, ProxyHelperApprovalMemory& memory) override;
    // There is nothing to reload: the status stays "not in this build".
    boost::asio::awaitable<Evaluation> reloadHelper(std::string reason, ProxyHelperApprovalMemory& memory) override;
    // Reports the system part as unsupported; touches nothing.
    boost::asio::awaitable<SyncOutcome> syncProfile(std::string deviceId, IVeltoCloudClient& cloud,
                                                    ProxyHelperApprovalMemory& memory) override;
};

}  // namespace velto
