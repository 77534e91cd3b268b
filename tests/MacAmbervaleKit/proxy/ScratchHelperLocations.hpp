#pragma once

#include <unistd.h>

#include <filesystem>

#include "MacAmbervaleKit/proxy/AmbervaleProxyHelper.hpp"
#include "protocol/proxy/VeltoProxyHelperConstants.hpp"

namespace velto::test {

// The helper's places in a scratch tree: a bundle, the registration
// request, the allow list and the approved copy; the socket in `sockets`, a
// short folder of the test's own (SocketFolder), however deep the tree lies.
// The "root" the client insists on is whoever runs the test; the account is
// 4242.
inline AmbervaleProxyHelper::Locations scratchHelperLocations(const std::filesystem::path& root,
                                                              const std::filesystem::path& sockets) {
    AmbervaleProxyHelper::Locations at;
    at.bundle = root / "opt" / "VeltoMacAmbervale.app";
    at.requestFile = root / "app" / "proxy-helper.request";
    at.allowList = root / "etc" / "proxy-helper.conf";
    at.socketPath = sockets / "run" / "helper.sock";
    at.approvedHelper = root / "approved" / VeltoProxyHelperConstants::helperName;
    at.serverUid = ::geteuid();
    at.uid = 4242;
    return at;
}

}  // namespace velto::test
