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
// Inside the bundle: the helper and its tools, and its two units.
inline constexpr const char* bundleHelperFolder = "libexec";
inline constexpr const char* bundleUnitFolder = "lib/systemd";
// Where an administrator's approval puts the root-owned copy, its units and
// the accounts it serves.
inline constexpr const char* approvedFolder = "/usr/local/libexec/velto";
inline constexpr const char* unitFolder = "/etc/systemd/system";
inline constexpr const char* allowListPath = "/etc/velto/proxy-helper.conf";
// Requests larger than this are refused before they are read whole.
inline constexpr std::size_t maxRequestBytes = 64 * 1024;

// socketFolder + "/" + machServiceName + ".sock".
std::string socketPath();

}  // namespace VeltoProxyHelperConstants
}  // namespace velto
