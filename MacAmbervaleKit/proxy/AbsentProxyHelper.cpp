#include "MacAmbervaleKit/proxy/AbsentProxyHelper.hpp"

namespace velto {

boost::asio::awaitable<IProxyHelperApproval::Evaluation> AbsentProxyHelper::evaluate(bool hasActiveProfile,
                                                                                     ProxyHelperApprovalMemory& memory) {
    ProxyHelperApprovalStatus status;
    status.level = ProxyHelperApprovalStatus::Level::helperMissing;
    status.availability = ProxyHelperApprovalStatus::Known::notFound;
    status.hasActiveProfile = hasActiveProfile;
    status.dismissed = memory.dismissed();
    status.registrableBundle = false;
    status.helperInBundle = false;
    co_return Evaluation{status, std::nullopt};
}

boost::asio::awaitable<void> AbsentProxyHelper::checkProtocol(ProxyHelperApprovalMemory&) { co_return; }

boost::asio::awaitable<IProxyHelperApproval::Evaluation> AbsentProxyHelper::currentStatus(
    bool hasActiveProfile, ProxyHelperApprovalMemory& memory) {
    co_return co_await evaluate(hasActiveProfile, memory);
}

boost::asio::awaitable<IProxyHelperApproval::Evaluation> AbsentProxyHelper::reloadHelper(
    std::string, ProxyHelperApprovalMemory& memory) {
    co_return co_await evaluate(false, memory);
}

boost::asio::awaitable<IProxyHelperApproval::SyncOutcome> AbsentProxyHelper::syncProfile(
    std::string deviceId, IVeltoCloudClient&, ProxyHelperApprovalMemory& memory) {
    SyncOutcome outcome;
    outcome.state.deviceId = std::move(deviceId);
    outcome.state.systemProxy = "unsupported";
    outcome.evaluation = co_await evaluate(false, memory);
    co_return outcome;
}

}  // namespace velto
