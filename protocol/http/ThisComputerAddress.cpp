#include "protocol/http/ThisComputerAddress.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace velto {
namespace {

bool isLocalIPv4(std::uint32_t hostOrder) {
    const std::uint32_t first = hostOrder >> 24;
    if (first == 127 || first == 0) return true;        // loopback, unspecified
    return (hostOrder >> 16) == ((169u << 8) | 254u);  // link-local
}

// The IPv4 address an IPv6 one carries (mapped ::ffff:a.b.c.d, or the old
// compatible ::a.b.c.d), in host order.
std::optional<std::uint32_t> carriedIPv4(const in6_addr& address) {
    const std::uint8_t* bytes = address.s6_addr;
    for (int at = 0; at < 10; ++at) {
        if (bytes[at] != 0) return std::nullopt;
    }
    const bool mapped = bytes[10] == 0xff && bytes[11] == 0xff;
    const bool compatible = bytes[10] == 0 && bytes[11] == 0;
    if (!mapped && !compatible) return std::nullopt;
    return (std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) | (std::uint32_t{bytes[14]} << 8) |
           std::uint32_t{bytes[15]};
}

bool isLocalIPv6(const in6_addr& address) {
    if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address) || IN6_IS_ADDR_LINKLOCAL(&address)) {
        return true;
    }
    const auto carried = carriedIPv4(address);
    return carried && isLocalIPv4(*carried);
}

bool sameAddress(const sockaddr* a, const sockaddr* b) {
    if (a->sa_family == AF_INET && b->sa_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
    }
    if (a->sa_family == AF_INET6 && b->sa_family == AF_INET6) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
    }
    return false;
}

// One of this computer's interfaces has it, as the kernel lists them now.
bool isInterfaceAddress(const sockaddr* address) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        found = entry->ifa_addr && sameAddress(entry->ifa_addr, address);
    }
    ::freeifaddrs(list);
    return found;
}

// An IPv6 address that carries an IPv4 one, as that IPv4 address.
sockaddr_in unwrapped(const sockaddr_in6& address, std::uint32_t ipv4) {
    sockaddr_in plain{};
    plain.sin_family = AF_INET;
    plain.sin_port = address.sin6_port;
    plain.sin_addr.s_addr = htonl(ipv4);
    return plain;
}

}  // namespace

bool ThisComputerAddress::contains(const sockaddr* address) {
    if (!address) return false;
    if (address->sa_family == AF_INET) {
        const auto& ipv4 = *reinterpret_cast<const sockaddr_in*>(address);
        return isLocalIPv4(ntohl(ipv4.sin_addr.s_addr)) || isInterfaceAddress(address);
    }
    if (address->sa_family == AF_INET6) {
        const auto& ipv6 = *reinterpret_cast<const sockaddr_in6*>(address);
        if (isLocalIPv6(ipv6.sin6_addr)) return true;
        if (const auto carried = carriedIPv4(ipv6.sin6_addr)) {
            const sockaddr_in plain = unwrapped(ipv6, *carried);
            return isInterfaceAddress(reinterpret_cast<const sockaddr*>(&plain));
        }
        return isInterfaceAddress(address);
    }
    // Unix sockets and anything else that is no network address: here.
    return true;
}

bool ThisComputerAddress::contains(std::string_view numeric) {
    const std::string text(numeric);
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    if (::inet_pton(AF_INET, text.c_str(), &ipv4.sin_addr) == 1) return contains(reinterpret_cast<sockaddr*>(&ipv4));
    sockaddr_in6 ipv6{};
    ipv6.sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, text.c_str(), &ipv6.sin6_addr) == 1) return contains(reinterpret_cast<sockaddr*>(&ipv6));
    return false;
}

std::optional<std::string> ThisComputerAddress::firstLocalAddressOf(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
    std::optional<std::string> local;
    for (const addrinfo* entry = found; entry && !local; entry = entry->ai_next) {
        if (!contains(entry->ai_addr)) continue;
        char text[NI_MAXHOST] = {};
        ::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
        local = text;
    }
    ::freeaddrinfo(found);
    return local;
}

std::string ThisComputerAddress::refusal(std::string_view host, std::string_view address) {
    // A name is at most 253 bytes; longer text is not a name, and is cut.
    constexpr std::size_t kLongestHost = 253;
    std::string text = "Refused: ";
    text.append(host.substr(0, kLongestHost));
    if (address != host) text.append(" (").append(address).append(")");
    text.append(" is this computer; a request made for a teammate goes to other computers only");
    return text;
}

}  // namespace velto
