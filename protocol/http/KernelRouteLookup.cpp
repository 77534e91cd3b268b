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
#include <utility>

namespace velto {
namespace {

// The kernel answers a route lookup at once; waiting longer than this means
// something is wrong, and the caller must not hang on it.
constexpr timeval kAnswerWait{1, 0};
// Datagrams of other sequence numbers read past before giving up. A socket
// of its own gets none, so this only bounds a kernel that misbehaves.
constexpr int kMostDatagrams = 4;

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

// The bytes of a network address held in `address`, or none for a family
// that is no network address.
std::optional<std::pair<const void*, std::size_t>> flowAddressBytes(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return std::pair{static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr),
                         sizeof(in_addr)};
    }
    if (address.ss_family == AF_INET6) {
        return std::pair{static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr),
                         sizeof(in6_addr)};
    }
    return std::nullopt;
}

// The port in `address`, in network order; 0 where it holds none.
std::uint16_t flowPortOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(address).sin_port;
    if (address.ss_family == AF_INET6) return reinterpret_cast<const sockaddr_in6&>(address).sin6_port;
    return 0;
}

bool allBytesZero(const void* bytes, std::size_t length) {
    const auto* at = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < length; ++i) {
        if (at[i] != 0) return false;
    }
    return true;
}

void appendRouteAttribute(std::vector<unsigned char>& message, unsigned short type, const void* data, std::size_t length) {
    const std::size_t at = message.size();
    message.resize(at + RTA_SPACE(length), 0);
    auto* attribute = reinterpret_cast<rtattr*>(message.data() + at);
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    std::memcpy(RTA_DATA(attribute), data, length);
}

// The parts of the flow the kernel's rules may choose by, each where known.
// Without RTA_UID the kernel would judge as the asking thread's user, not
// as the socket's owner; without RTA_MARK as an unmarked socket.
void appendFlowAttributes(std::vector<unsigned char>& message, const KernelRouteLookup::Flow& flow) {
    if (flow.protocol != 0) appendRouteAttribute(message, RTA_IP_PROTO, &flow.protocol, sizeof flow.protocol);
    if (const std::uint16_t port = flowPortOf(flow.source); port != 0) {
        appendRouteAttribute(message, RTA_SPORT, &port, sizeof port);
    }
    if (const std::uint16_t port = flowPortOf(flow.destination); port != 0) {
        appendRouteAttribute(message, RTA_DPORT, &port, sizeof port);
    }
    if (flow.mark) appendRouteAttribute(message, RTA_MARK, &*flow.mark, sizeof *flow.mark);
    if (flow.uid) appendRouteAttribute(message, RTA_UID, &*flow.uid, sizeof *flow.uid);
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

std::vector<unsigned char> KernelRouteLookup::requestFor(const Flow& flow, std::uint32_t sequence) {
    const auto destination = flowAddressBytes(flow.destination);
    if (!destination) return {};
    const auto [bytes, length] = *destination;
    std::vector<unsigned char> message(NLMSG_LENGTH(sizeof(rtmsg)), 0);
    auto route = [&message] { return static_cast<rtmsg*>(NLMSG_DATA(reinterpret_cast<nlmsghdr*>(message.data()))); };
    route()->rtm_family = static_cast<unsigned char>(flow.destination.ss_family);
    route()->rtm_dst_len = static_cast<unsigned char>(length * 8);
    appendRouteAttribute(message, RTA_DST, bytes, length);
    const auto source = flowAddressBytes(flow.source);
    if (source && flow.source.ss_family == flow.destination.ss_family && !allBytesZero(source->first, source->second)) {
        route()->rtm_src_len = static_cast<unsigned char>(source->second * 8);
        appendRouteAttribute(message, RTA_SRC, source->first, source->second);
    }
    appendFlowAttributes(message, flow);
    auto* header = reinterpret_cast<nlmsghdr*>(message.data());
    header->nlmsg_len = static_cast<std::uint32_t>(message.size());
    header->nlmsg_type = RTM_GETROUTE;
    header->nlmsg_flags = NLM_F_REQUEST;
    header->nlmsg_seq = sequence;
    return message;
}

KernelRouteLookup::Answer KernelRouteLookup::routeOf(const Flow& flow) {
    const std::uint32_t sequence = nextSequence();
    const auto request = requestFor(flow, sequence);
    if (request.empty()) return lookupFailed("not a network address");
    RouteSocket route{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
    if (route.fd < 0) return lookupFailedWith(errno);
    if (::setsockopt(route.fd, SOL_SOCKET, SO_RCVTIMEO, &kAnswerWait, sizeof kAnswerWait) != 0) {
        return lookupFailedWith(errno);
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const ssize_t sent = ::sendto(route.fd, request.data(), request.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (sent < 0) return lookupFailedWith(errno);
    if (static_cast<std::size_t>(sent) != request.size()) {
        return lookupFailed("the request went out in part");
    }
    return readAnswer(route.fd, sequence);
}

}  // namespace velto
