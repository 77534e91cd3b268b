#include "protocol/proxy/VeltoProxyHelperConstants.hpp"

namespace velto::VeltoProxyHelperConstants {

std::string socketPath() { return std::string(socketFolder) + "/" + machServiceName + ".sock"; }

}  // namespace velto::VeltoProxyHelperConstants
