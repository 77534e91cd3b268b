#include "protocol/http/ThisComputerAddress.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

bool inFixedRange(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        return isLocalIPv4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
    }
    return address->sa_family == AF_INET6 && isLocalIPv6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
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

using Flow = KernelRouteLookup::Flow;

// A flow taken as it is, carried forms not unwrapped: where the kernel
// delivers it, and whether an interface holds its destination. Either one
// that says here is enough; a lookup that failed leaves it undecided.
Verdict routedVerdict(const Flow& flow) {
    const auto route = KernelRouteLookup::routeOf(flow);
    if (route.local) return thisComputer();
    Verdict interfaces = interfaceVerdict(reinterpret_cast<const sockaddr*>(&flow.destination));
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

// An IPv6 end that carries an IPv4 address, or is unspecified, as the IPv4
// end the kernel uses once it connects over IPv4; the port stays.
sockaddr_storage asIPv4End(const sockaddr_storage& end) {
    if (end.ss_family != AF_INET6) return end;
    const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(end);
    sockaddr_storage plain{};
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(plain);
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = ipv6.sin6_port;
    if (const auto carried = carriedIPv4(ipv6.sin6_addr)) ipv4.sin_addr.s_addr = htonl(*carried);
    return plain;
}

Verdict ipv6Verdict(const Flow& flow) {
    const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(flow.destination);
    if (isLocalIPv6(ipv6.sin6_addr)) return thisComputer();
    if (!carriedIPv4(ipv6.sin6_addr)) return routedVerdict(flow);
    Flow plain = flow;
    plain.destination = asIPv4End(flow.destination);
    plain.source = asIPv4End(flow.source);
    Verdict asIPv4 = routedVerdict(plain);
    // The kernel connects to a mapped address over IPv4, so its IPv4 route
    // is the whole answer; an old compatible address (::a.b.c.d) counts as
    // its IPv4 address here, yet the kernel routes it as IPv6, so both count.
    if (IN6_IS_ADDR_V4MAPPED(&ipv6.sin6_addr) || asIPv4.kind == VerdictKind::thisComputer) return asIPv4;
    return stricter(std::move(asIPv4), routedVerdict(flow));
}

Verdict flowVerdict(const Flow& flow) {
    if (flow.destination.ss_family == AF_INET) {
        const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(flow.destination);
        return isLocalIPv4(ntohl(ipv4.sin_addr.s_addr)) ? thisComputer() : routedVerdict(flow);
    }
    if (flow.destination.ss_family == AF_INET6) return ipv6Verdict(flow);
    // Unix sockets and anything else that is no network address: here.
    return thisComputer();
}

std::string failedTo(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

// What the kernel's rules may choose a route by that the socket itself
// holds: its protocol, its bound source (address and port, where bound or
// connected), its mark and its owner (the user it was made as, which the
// socket's file reports).
std::optional<std::string> readSocketFlow(int socket, Flow& flow) {
    socklen_t length = sizeof flow.source;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&flow.source), &length) != 0) return failedTo("socket");
    int protocol = 0;
    length = sizeof protocol;
    if (::getsockopt(socket, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0) return failedTo("socket protocol");
    flow.protocol = static_cast<std::uint8_t>(protocol);
    std::uint32_t mark = 0;
    length = sizeof mark;
    if (::getsockopt(socket, SOL_SOCKET, SO_MARK, &mark, &length) != 0) return failedTo("socket mark");
    flow.mark = mark;
    struct stat status {};
    if (::fstat(socket, &status) != 0) return failedTo("socket owner");
    flow.uid = status.st_uid;
    return std::nullopt;
}

std::size_t addressLength(const sockaddr* address) {
    if (address->sa_family == AF_INET) return sizeof(sockaddr_in);
    if (address->sa_family == AF_INET6) return sizeof(sockaddr_in6);
    return 0;
}

void setPort(sockaddr_storage& address, std::uint16_t port) {
    if (address.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
    if (address.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
}

std::string numericText(const sockaddr* address, socklen_t length) {
    char text[NI_MAXHOST] = {};
    ::getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    return text;
}

}  // namespace

Verdict ThisComputerAddress::check(const sockaddr* address) {
    if (!address) return undecided("no address to check");
    const std::size_t length = addressLength(address);
    // Unix sockets and anything else that is no network address: here.
    if (length == 0) return thisComputer();
    // The fixed ranges need no socket to ask with.
    if (inFixedRange(address)) return thisComputer();
    // Asked as a new socket of this thread would ask: with the mark and the
    // owner it gets.
    const int socket = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return undecided(failedTo("socket"));
    Verdict verdict = checkSocket(socket, address);
    ::close(socket);
    return verdict;
}

Verdict ThisComputerAddress::checkSocket(int socket, const sockaddr* destination) {
    Flow flow;
    if (destination) {
        const std::size_t length = addressLength(destination);
        if (length == 0) return thisComputer();
        std::memcpy(&flow.destination, destination, length);
    } else {
        socklen_t length = sizeof flow.destination;
        if (::getpeername(socket, reinterpret_cast<sockaddr*>(&flow.destination), &length) != 0) {
            return undecided(failedTo("the connection's peer"));
        }
    }
    if (auto failure = readSocketFlow(socket, flow)) return undecided(std::move(*failure));
    return flowVerdict(flow);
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
std::optional<ThisComputerAddress::LocalAddress> ThisComputerAddress::firstLocalAddressOf(const std::string& host,
                                                                                        std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
    std::optional<LocalAddress> local;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        sockaddr_storage address{};
        std::memcpy(&address, entry->ai_addr, std::min<std::size_t>(entry->ai_addrlen, sizeof address));
        setPort(address, port);
        Verdict verdict = check(reinterpret_cast<const sockaddr*>(&address));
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
