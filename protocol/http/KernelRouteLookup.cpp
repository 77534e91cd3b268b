#include "protocol/http/KernelRouteLookup.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace velto {
namespace {

// The kernel answers a route lookup at once; waiting longer than this means
// something is wrong, and the caller must not hang on it.
constexpr timeval kAnswerWait{1, 0};
// Datagrams of other sequence numbers read past before giving up. A socket
// of its own gets none, so this only bounds a kernel that misbehaves.
constexpr int kMostDatagrams = 4;

struct RouteRequest {
    nlmsghdr header;
    rtmsg route;
    // One RTA_DST attribute: its header and an address of at most 16 bytes.
    alignas(NLMSG_ALIGNTO) unsigned char destination[RTA_SPACE(sizeof(in6_addr))];
};

// Closes the netlink socket on every way out.
struct RouteSocket {
    int fd = -1;
    ~RouteSocket() {
        if (fd >= 0) ::close(fd);
    }
};

KernelRouteLookup::Answer lookupFailed(const char* why) { return {false, why}; }

KernelRouteLookup::Answer lookupFailedWith(int error) { return {false, std::strerror(error)}; }

std::uint32_t nextSequence() {
    static std::atomic<std::uint32_t> sequence{1};
    return sequence.fetch_add(1, std::memory_order_relaxed);
}

// The request for the route to `address`, or none for a family that is no
// network address.
std::optional<RouteRequest> requestFor(const sockaddr* address, std::uint32_t sequence) {
    const void* bytes = nullptr;
    std::size_t length = 0;
    if (address->sa_family == AF_INET) {
        bytes = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
        length = sizeof(in_addr);
    } else if (address->sa_family == AF_INET6) {
        bytes = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        length = sizeof(in6_addr);
    } else {
        return std::nullopt;
    }
    RouteRequest request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(length);
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = sequence;
    request.route.rtm_family = static_cast<unsigned char>(address->sa_family);
    request.route.rtm_dst_len = static_cast<unsigned char>(length * 8);
    auto* attribute = reinterpret_cast<rtattr*>(request.destination);
    attribute->rta_type = RTA_DST;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    std::memcpy(RTA_DATA(attribute), bytes, length);
    return request;
}

// Which kinds of route deliver to this computer's own sockets. Broadcast
// and multicast routes deliver here too, among others, but only to datagram
// sockets: the kernel refuses a TCP connection to either (ENETUNREACH), and
// every request checked here is TCP, so counting them would refuse nothing
// that could connect. Anycast is an address this computer answers for
// itself (IPv6's subnet-router anycast on a forwarding interface).
bool deliversHere(unsigned char type) { return type == RTN_LOCAL || type == RTN_ANYCAST; }

// What the kernel said in the message that answers ours.
KernelRouteLookup::Answer answerIn(const nlmsghdr& message) {
    if (message.nlmsg_type == NLMSG_ERROR) {
        if (message.nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return lookupFailed("a short error answer");
        const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(&message))->error;
        // No route: the kernel sends it nowhere, least of all here.
        if (error == ENETUNREACH || error == EHOSTUNREACH) return KernelRouteLookup::Answer{};
        if (error == 0) return lookupFailed("an acknowledgement without a route");
        return lookupFailedWith(error);
    }
    if (message.nlmsg_type == RTM_NEWROUTE) {
        if (message.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return lookupFailed("a short route answer");
        return KernelRouteLookup::Answer{deliversHere(static_cast<const rtmsg*>(NLMSG_DATA(&message))->rtm_type), {}};
    }
    return lookupFailed("an answer of an unexpected type");
}

// The answer to request `sequence` in one datagram from the kernel, or
// none when the datagram is about something else.
std::optional<KernelRouteLookup::Answer> answerInDatagram(const unsigned char* data, std::size_t size,
                                                         std::uint32_t sequence) {
    int left = static_cast<int>(size);
    for (auto* message = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
        if (message->nlmsg_seq == sequence) return answerIn(*message);
    }
    if (left > 0) return lookupFailed("a malformed answer");
    return std::nullopt;
}

KernelRouteLookup::Answer readAnswer(int fd, std::uint32_t sequence) {
    alignas(nlmsghdr) unsigned char buffer[8192];
    for (int datagram = 0; datagram < kMostDatagrams; ++datagram) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        const ssize_t size = ::recvfrom(fd, buffer, sizeof buffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                                        &fromLength);
        if (size < 0 && errno == EINTR) continue;
        if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return lookupFailed("no answer within a second");
        if (size < 0) return lookupFailedWith(errno);
        if (static_cast<std::size_t>(size) > sizeof buffer) return lookupFailed("an answer too long to read");
        // Only the kernel speaks for the kernel's routes.
        if (fromLength < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
        if (auto answer = answerInDatagram(buffer, static_cast<std::size_t>(size), sequence)) return *answer;
    }
    return lookupFailed("no answer to the lookup");
}

}  // namespace

KernelRouteLookup::Answer KernelRouteLookup::routeTo(const sockaddr* address) {
    const std::uint32_t sequence = nextSequence();
    const auto request = address ? requestFor(address, sequence) : std::nullopt;
    if (!request) return lookupFailed("not a network address");
    RouteSocket route{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
    if (route.fd < 0) return lookupFailedWith(errno);
    if (::setsockopt(route.fd, SOL_SOCKET, SO_RCVTIMEO, &kAnswerWait, sizeof kAnswerWait) != 0) {
        return lookupFailedWith(errno);
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const ssize_t sent = ::sendto(route.fd, &*request, request->header.nlmsg_len, 0,
                                  reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (sent < 0) return lookupFailedWith(errno);
    if (static_cast<std::size_t>(sent) != request->header.nlmsg_len) {
        return lookupFailed("the request went out in part");
    }
    return readAnswer(route.fd, sequence);
}

}  // namespace velto
