#include "protocol/http/ThisComputerAddress.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "protocol/http/KernelRouteLookup.hpp"

namespace velto {
namespace {

using Verdict = ThisComputerAddress::Verdict;
using VerdictKind = Verdict::Kind;

Verdict thisComputer() { return {VerdictKind::thisComputer, {}}; }

Verdict undecided(std::string reason) { return {VerdictKind::undecided, std::move(reason)}; }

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
Verdict interfaceVerdict(const sockaddr* address) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return undecided(std::string("interface list: ") + std::strerror(errno));
    bool found = false;
    for (const ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        found = entry->ifa_addr && sameAddress(entry->ifa_addr, address);
    }
    ::freeifaddrs(list);
    return found ? thisComputer() : Verdict{};
}

// An address taken as it is, carried forms not unwrapped: where the kernel
// delivers it, and whether an interface holds it. Either one that says here
// is enough; a lookup that failed leaves the address undecided.
Verdict routedVerdict(const sockaddr* address) {
    const auto route = KernelRouteLookup::routeTo(address);
    if (route.local) return thisComputer();
    Verdict interfaces = interfaceVerdict(address);
    if (interfaces.kind == VerdictKind::thisComputer || route.failure.empty()) return interfaces;
    return undecided("route lookup: " + route.failure);
}

// Of two verdicts on one address, the one that refuses more.
Verdict stricter(Verdict a, Verdict b) {
    auto rank = [](VerdictKind kind) {
        return kind == VerdictKind::thisComputer ? 2 : kind == VerdictKind::undecided ? 1 : 0;
    };
    return rank(b.kind) > rank(a.kind) ? std::move(b) : std::move(a);
}

// An IPv6 address that carries an IPv4 one, as that IPv4 address.
sockaddr_in unwrapped(const sockaddr_in6& address, std::uint32_t ipv4) {
    sockaddr_in plain{};
    plain.sin_family = AF_INET;
    plain.sin_port = address.sin6_port;
    plain.sin_addr.s_addr = htonl(ipv4);
    return plain;
}

Verdict ipv6Verdict(const sockaddr_in6& ipv6) {
    if (isLocalIPv6(ipv6.sin6_addr)) return thisComputer();
    const auto* asGiven = reinterpret_cast<const sockaddr*>(&ipv6);
    const auto carried = carriedIPv4(ipv6.sin6_addr);
    if (!carried) return routedVerdict(asGiven);
    const sockaddr_in plain = unwrapped(ipv6, *carried);
    Verdict asIPv4 = routedVerdict(reinterpret_cast<const sockaddr*>(&plain));
    // The kernel connects to a mapped address over IPv4, so its IPv4 route
    // is the whole answer; an old compatible address (::a.b.c.d) counts as
    // its IPv4 address here, yet the kernel routes it as IPv6, so both count.
    if (IN6_IS_ADDR_V4MAPPED(&ipv6.sin6_addr) || asIPv4.kind == VerdictKind::thisComputer) return asIPv4;
    return stricter(std::move(asIPv4), routedVerdict(asGiven));
}

std::string numericText(const sockaddr* address, socklen_t length) {
    char text[NI_MAXHOST] = {};
    ::getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    return text;
}

}  // namespace

Verdict ThisComputerAddress::check(const sockaddr* address) {
    if (!address) return undecided("no address to check");
    if (address->sa_family == AF_INET) {
        const auto& ipv4 = *reinterpret_cast<const sockaddr_in*>(address);
        return isLocalIPv4(ntohl(ipv4.sin_addr.s_addr)) ? thisComputer() : routedVerdict(address);
    }
    if (address->sa_family == AF_INET6) return ipv6Verdict(*reinterpret_cast<const sockaddr_in6*>(address));
    // Unix sockets and anything else that is no network address: here.
    return thisComputer();
}

Verdict ThisComputerAddress::check(std::string_view numeric) {
    const std::string text(numeric);
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    if (::inet_pton(AF_INET, text.c_str(), &ipv4.sin_addr) == 1) return check(reinterpret_cast<sockaddr*>(&ipv4));
    sockaddr_in6 ipv6{};
    ipv6.sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, text.c_str(), &ipv6.sin6_addr) == 1) return check(reinterpret_cast<sockaddr*>(&ipv6));
    return undecided("not a numeric address");
}

// An address that is certainly this computer is named before one the check
// could not decide, so the refusal says the plainer thing where it can.
std::optional<ThisComputerAddress::LocalAddress> ThisComputerAddress::firstLocalAddressOf(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
    std::optional<LocalAddress> local;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        Verdict verdict = check(entry->ai_addr);
        if (!verdict.refused() || (local && verdict.kind != VerdictKind::thisComputer)) continue;
        local = LocalAddress{numericText(entry->ai_addr, entry->ai_addrlen), std::move(verdict)};
        if (local->verdict.kind == VerdictKind::thisComputer) break;
    }
    ::freeaddrinfo(found);
    return local;
}

std::string ThisComputerAddress::refusal(std::string_view host, std::string_view address, const Verdict& verdict) {
    // A name is at most 253 bytes; longer text is not a name, and is cut.
    constexpr std::size_t kLongestHost = 253;
    std::string text = "Refused: ";
    text.append(host.substr(0, kLongestHost));
    if (address != host) text.append(" (").append(address).append(")");
    if (verdict.kind == VerdictKind::undecided) {
        text.append(": cannot tell whether it is this computer (").append(verdict.reason).append(")");
    } else {
        text.append(" is this computer; a request made for a teammate goes to other computers only");
    }
    return text;
}

}  // namespace velto
