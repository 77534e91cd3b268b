#include "MacAmbervaleKit/reach/AmbervaleAddressClassifier.hpp"

#include <algorithm>

namespace velto {
namespace {

template <std::size_t N>
bool hasAnyPrefix(const std::string& name, const std::array<std::string_view, N>& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// ASCII only: an address text has no other letters worth folding.
std::string lowercased(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::optional<int> hexGroup(std::string_view text) {
    if (text.empty() || text.size() > 4) return std::nullopt;
    int value = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

}  // namespace

std::optional<std::array<int, 4>> AmbervaleAddressClassifier::ipv4Octets(const std::string& text) {
    std::array<int, 4> octets{};
    std::size_t part = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        std::string_view piece = std::string_view(text).substr(start, dot == std::string::npos ? dot : dot - start);
        if (part == 4 || piece.empty() || piece.size() > 3 || (piece.size() > 1 && piece[0] == '0')) return std::nullopt;
        int value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return std::nullopt;
        octets[part++] = value;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (part != 4) return std::nullopt;
    return octets;
}

bool AmbervaleAddressClassifier::isLoopback(const std::string& host) {
    if (auto octets = ipv4Octets(host)) return (*octets)[0] == 127;
    return host == "::1";
}

bool AmbervaleAddressClassifier::isLinkLocalIPv4(const std::string& host) {
    auto octets = ipv4Octets(host);
    return octets && (*octets)[0] == 169 && (*octets)[1] == 254;
}

bool AmbervaleAddressClassifier::isPrivateIPv4(const std::string& host) {
    auto octets = ipv4Octets(host);
    if (!octets) return false;
    int a = (*octets)[0];
    int b = (*octets)[1];
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

bool AmbervaleAddressClassifier::isTailscaleIPv4(const std::string& host) {
    auto octets = ipv4Octets(host);
    return octets && (*octets)[0] == 100 && (*octets)[1] >= 64 && (*octets)[1] <= 127;
}

bool AmbervaleAddressClassifier::isUniqueLocalIPv6(const std::string& host) {
    std::string text = lowercased(host);
    std::size_t start = text.find_first_not_of(':');
    if (start == std::string::npos) return false;
    auto group = hexGroup(std::string_view(text).substr(start, text.find(':', start) - start));
    return group && (*group & 0xFE00) == 0xFC00;
}

bool AmbervaleAddressClassifier::isLinkLocalIPv6(const std::string& host) {
    return lowercased(host).starts_with(linkLocalIPv6Prefix);
}

bool AmbervaleAddressClassifier::isTailscaleIPv6(const std::string& host) {
    return lowercased(host).starts_with(tailscaleIPv6Prefix);
}

bool AmbervaleAddressClassifier::isTunnelInterface(const std::string& name) {
    return hasAnyPrefix(name, tunnelInterfacePrefixes);
}

bool AmbervaleAddressClassifier::isIgnoredInterface(const std::string& name) {
    return hasAnyPrefix(name, ignoredInterfacePrefixes);
}

// A Tailscale address counts whatever interface carries it; other addresses
// on a tunnel interface lead into someone's VPN, not to this host.
std::optional<AmbervalePathKind> AmbervaleAddressClassifier::classifyIPv4(const std::string& host,
                                                                          const std::string& interfaceName) {
    if (!ipv4Octets(host) || isLoopback(host) || isLinkLocalIPv4(host)) return std::nullopt;
    if (isTailscaleIPv4(host)) return AmbervalePathKind::tailscale;
    if (isTunnelInterface(interfaceName)) return std::nullopt;
    return isPrivateIPv4(host) ? AmbervalePathKind::lan : AmbervalePathKind::publicWAN;
}

std::optional<AmbervalePathKind> AmbervaleAddressClassifier::classifyIPv6(const std::string& host,
                                                                          const std::string& interfaceName) {
    if (host == "::1" || isLinkLocalIPv6(host)) return std::nullopt;
    if (isTailscaleIPv6(host)) return AmbervalePathKind::tailscale;
    if (isTunnelInterface(interfaceName)) return std::nullopt;
    return isUniqueLocalIPv6(host) ? AmbervalePathKind::lan : AmbervalePathKind::publicWAN;
}

}  // namespace velto
