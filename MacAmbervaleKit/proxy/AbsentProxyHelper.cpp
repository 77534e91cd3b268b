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

}  // namespace velto
