#pragma once

#include <string>

namespace velto {

// The names the host and the privileged proxy helper find each other by.
namespace VeltoProxyHelperConstants {

inline constexpr const char* machServiceName = "com.orrinvaldmark.VeltoMacAmbervale.ProxyHelper";
// The unit names under which the helper is registered (socket and service).
inline constexpr const char* plistName = "com.orrinvaldmark.VeltoMacAmbervale.ProxyHelper.plist";
inline constexpr const char* socketUnitName = "com.orrinvaldmark.VeltoMacAmbervale.ProxyHelper.socket";
inline constexpr const char* serviceUnitName = "com.orrinvaldmark.VeltoMacAmbervale.ProxyHelper.service";
inline constexpr int protocolVersion = 3;

// The root-owned folder of the helper's socket.
inline constexpr const char* socketFolder = "/run/velto";
// The helper's executable inside the bundle, and its tools beside it.
inline constexpr const char* helperName = "VeltoProxyHelper";
inline constexpr const char* networksetupName = "velto-networksetup";
inline constexpr const char* scutilName = "velto-scutil";
// Requests larger than this are refused before they are read whole.
inline constexpr std::size_t maxRequestBytes = 64 * 1024;

// socketFolder + "/" + machServiceName + ".sock".
std::string socketPath();

}  // namespace VeltoProxyHelperConstants
}  // namespace velto
