#include "platform/PeerSocketLookup.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/UniqueFd.hpp"

namespace velto {
namespace {

// One end of the connection, in the form the socket table keys it by.
struct Endpoint {
    int family = AF_UNSPEC;
    std::array<std::uint32_t, 4> address{};
    std::uint16_t port = 0;  // network byte order
};

bool isMappedIPv4(const in6_addr& address) { return IN6_IS_ADDR_V4MAPPED(&address); }

std::optional<Endpoint> endpointOf(const sockaddr_storage& storage) {
    Endpoint endpoint;
    if (storage.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
        endpoint.family = AF_INET;
        endpoint.address[0] = v4.sin_addr.s_addr;
        endpoint.port = v4.sin_port;
        return endpoint;
    }
    if (storage.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
        endpoint.port = v6.sin6_port;
        // The peer of a dual-stack listener's IPv4 client is an IPv4 socket.
        if (isMappedIPv4(v6.sin6_addr)) {
            endpoint.family = AF_INET;
            std::memcpy(&endpoint.address[0], v6.sin6_addr.s6_addr + 12, 4);
        } else {
            endpoint.family = AF_INET6;
            std::memcpy(endpoint.address.data(), v6.sin6_addr.s6_addr, 16);
        }
        return endpoint;
    }
    return std::nullopt;
}

bool sameAddress(const Endpoint& endpoint, const std::uint32_t* address) {
    const std::size_t words = endpoint.family == AF_INET ? 1 : 4;
    return std::memcmp(endpoint.address.data(), address, words * 4) == 0;
}

struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// The peer's socket has the peer's address as its source and ours as its
// destination.
Request requestFor(const Endpoint& peer, const Endpoint& local) {
    Request request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = static_cast<std::uint8_t>(peer.family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = peer.port;
    request.body.id.idiag_dport = local.port;
    std::memcpy(request.body.id.idiag_src, peer.address.data(), sizeof request.body.id.idiag_src);
    std::memcpy(request.body.id.idiag_dst, local.address.data(), sizeof request.body.id.idiag_dst);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

std::uint64_t cgroupOf(const nlmsghdr& header, const inet_diag_msg& message) {
    int left = static_cast<int>(header.nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof message));
    for (auto* attribute = reinterpret_cast<const rtattr*>(&message + 1); RTA_OK(attribute, left);
         attribute = RTA_NEXT(attribute, left)) {
        if (attribute->rta_type == INET_DIAG_CGROUP_ID && RTA_PAYLOAD(attribute) >= sizeof(std::uint64_t)) {
            std::uint64_t id = 0;
            std::memcpy(&id, RTA_DATA(attribute), sizeof id);
            return id;
        }
    }
    return 0;
}

// The lookup's answer, when it is the peer's live socket: the kernel may
// answer a listener or a closed connection's remains on the same port.
std::optional<LocalPeerSocket> socketIn(const nlmsghdr& header, const Endpoint& peer, const Endpoint& local) {
    if (header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto& message = *static_cast<const inet_diag_msg*>(NLMSG_DATA(&header));
    const auto& id = message.id;
    if (id.idiag_sport != peer.port || id.idiag_dport != local.port || !sameAddress(peer, id.idiag_src) ||
        !sameAddress(local, id.idiag_dst) || message.idiag_inode == 0) {
        return std::nullopt;
    }
    return LocalPeerSocket{message.idiag_uid, message.idiag_inode, cgroupOf(header, message)};
}

std::optional<LocalPeerSocket> lookUp(const Endpoint& peer, const Endpoint& local) {
    const UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!netlink) return std::nullopt;
    const Request request = requestFor(peer, local);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
        return std::nullopt;
    }
    alignas(nlmsghdr) char buffer[8192];
    ssize_t received;
    do {
        received = ::recv(netlink.get(), buffer, sizeof buffer, 0);
    } while (received < 0 && errno == EINTR);
    int left = static_cast<int>(received);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); received > 0 && NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY) return socketIn(*header, peer, local);
        if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_DONE) break;
    }
    return std::nullopt;
}

bool isLoopback(const Endpoint& endpoint) {
    if (endpoint.family == AF_INET) return (ntohl(endpoint.address[0]) >> 24) == 127;
    in6_addr address{};
    std::memcpy(address.s6_addr, endpoint.address.data(), 16);
    return IN6_IS_ADDR_LOOPBACK(&address);
}

bool isOwnAddress(const Endpoint& endpoint) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool own = false;
    for (const ifaddrs* entry = list; entry && !own; entry = entry->ifa_next) {
        if (!entry->ifa_addr) continue;
        sockaddr_storage storage{};
        const std::size_t size = entry->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (entry->ifa_addr->sa_family != AF_INET && entry->ifa_addr->sa_family != AF_INET6) continue;
        std::memcpy(&storage, entry->ifa_addr, size);
        const auto address = endpointOf(storage);
        own = address && address->family == endpoint.family && sameAddress(endpoint, address->address.data());
    }
    ::freeifaddrs(list);
    return own;
}

}  // namespace

std::optional<ILocalPeers::Peer> PeerSocketLookup::find(int fd) {
    sockaddr_storage peerAddress{};
    sockaddr_storage localAddress{};
    socklen_t peerLength = sizeof peerAddress;
    socklen_t localLength = sizeof localAddress;
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peerAddress), &peerLength) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&localAddress), &localLength) != 0) {
        return std::nullopt;
    }
    const auto peer = endpointOf(peerAddress);
    const auto local = endpointOf(localAddress);
    if (!peer || !local || peer->family != local->family) return std::nullopt;
    if (auto socket = lookUp(*peer, *local)) return ILocalPeers::Peer{socket};
    if (isLoopback(*peer) || isOwnAddress(*peer)) return ILocalPeers::Peer{std::nullopt};
    return std::nullopt;
}

}  // namespace velto
