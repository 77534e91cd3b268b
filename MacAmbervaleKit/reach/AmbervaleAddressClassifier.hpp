#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/wire/AmbervalePathKind.hpp"

namespace velto {

// The catalog's rules applied to one address at a time, IPv6 included.
// Functions of their text arguments only.
class AmbervaleAddressClassifier {
public:
    // Interfaces whose addresses no client can use (peer-to-peer Wi-Fi,
    // low-latency WLAN, loopback). Compared case-sensitively, as written.
    static constexpr std::array<std::string_view, 3> ignoredInterfacePrefixes{"awdl", "llw", "lo"};
    // VPN and tunnel interfaces, in this order.
    static constexpr std::array<std::string_view, 5> tunnelInterfacePrefixes{"utun", "ipsec", "ppp", "tun", "tap"};
    // Tailscale's IPv6 range, matched on the lower-cased text.
    static constexpr std::string_view tailscaleIPv6Prefix = "fd7a:115c:a1e0:";
    static constexpr std::string_view linkLocalIPv6Prefix = "fe80:";

    // Strict dotted decimal: four parts, each 0..255 written without sign or
    // leading zero.
    static std::optional<std::array<int, 4>> ipv4Octets(const std::string& text);
    // Dotted IPv4 with first octet 127; otherwise the text "::1".
    static bool isLoopback(const std::string& host);
    // 169.254.0.0/16.
    static bool isLinkLocalIPv4(const std::string& host);
    // 10/8, 172.16/12, 192.168/16.
    static bool isPrivateIPv4(const std::string& host);
    // 100.64.0.0/10.
    static bool isTailscaleIPv4(const std::string& host);
    // fc00::/7, judged by the first group of the text.
    static bool isUniqueLocalIPv6(const std::string& host);
    static bool isLinkLocalIPv6(const std::string& host);
    static bool isTailscaleIPv6(const std::string& host);
    static bool isTunnelInterface(const std::string& name);
    static bool isIgnoredInterface(const std::string& name);

    // None for addresses no client could dial through this interface.
    static std::optional<AmbervalePathKind> classifyIPv4(const std::string& host, const std::string& interfaceName);
    static std::optional<AmbervalePathKind> classifyIPv6(const std::string& host, const std::string& interfaceName);
};

}  // namespace velto
