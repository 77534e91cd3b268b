#pragma once

#include <QString>

#include "MacAmbervaleKit/proxy/AmbervaleProxyHelper.hpp"
#include "MacAmbervaleKit/proxy/ProxyHelperApprovalPrompt.hpp"

namespace velto {

// The command an administrator runs to approve this account for the helper
// of the running copy, as the windows' Copy Approval Command button copies it.
inline QString proxyHelperApprovalCommand() {
    using Locations = AmbervaleProxyHelper::Locations;
    return QString::fromStdString(AmbervaleProxyHelper::approvalCommand(Locations::standard(Locations::runningBundle())));
}

}  // namespace velto
