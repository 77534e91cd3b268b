#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/http/KernelRouteLookup.hpp"

namespace velto {
namespace {

using Flow = KernelRouteLookup::Flow;
using RequestBytes = std::vector<unsigned char>;

sockaddr_storage flowEnd(const char* address, std::uint16_t port) {
    sockaddr_storage storage{};
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(storage);
    if (::inet_pton(AF_INET, address, &ipv4.sin_addr) == 1) {
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(port);
        return storage;
    }
    storage = {};
    auto& ipv6 = reinterpret_cast<sockaddr_in6&>(storage);
    if (::inet_pton(AF_INET6, address, &ipv6.sin6_addr) != 1) throw std::invalid_argument(address);
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(port);
    return storage;
}

RequestBytes addressBytes(const char* address) {
    const sockaddr_storage storage = flowEnd(address, 0);
    if (storage.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(storage).sin_addr;
        return RequestBytes(reinterpret_cast<const unsigned char*>(&in), reinterpret_cast<const unsigned char*>(&in) + 4);
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr;
    return RequestBytes(in6.s6_addr, in6.s6_addr + 16);
}

template <typename Value>
RequestBytes bytesOf(Value value) {
    RequestBytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

RequestBytes portBytes(std::uint16_t port) { return bytesOf(htons(port)); }

// A request read back: its route header and each attribute's bytes by type.
struct ReadRequest {
    nlmsghdr header{};
    rtmsg route{};
    std::map<unsigned short, RequestBytes> attributes;
    bool wellFormed = false;
};

ReadRequest readBackRequest(const RequestBytes& message) {
    ReadRequest read;
    if (message.size() < NLMSG_LENGTH(sizeof(rtmsg))) return read;
    std::memcpy(&read.header, message.data(), sizeof read.header);
    std::memcpy(&read.route, message.data() + NLMSG_HDRLEN, sizeof read.route);
    int left = static_cast<int>(message.size() - NLMSG_LENGTH(sizeof(rtmsg)));
    for (auto* attribute = reinterpret_cast<const rtattr*>(message.data() + NLMSG_SPACE(sizeof(rtmsg)));
         RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
        const auto* data = static_cast<const unsigned char*>(RTA_DATA(attribute));
        if (!read.attributes.emplace(attribute->rta_type, RequestBytes(data, data + RTA_PAYLOAD(attribute))).second) return read;
    }
    read.wellFormed = left == 0;
    return read;
}

struct RequestCase {
    const char* name;
    Flow flow;
    unsigned char family;
    unsigned char destinationBits;
    unsigned char sourceBits;
    std::map<unsigned short, RequestBytes> attributes;
};

Flow flowOf(sockaddr_storage destination, std::optional<sockaddr_storage> source, std::uint8_t protocol,
            std::optional<std::uint32_t> mark, std::optional<std::uint32_t> uid) {
    Flow flow;
    flow.destination = destination;
    if (source) flow.source = *source;
    flow.protocol = protocol;
    flow.mark = mark;
    flow.uid = uid;
    return flow;
}

// What the kernel's rules may choose a route by goes into the question
// where the flow knows it, and nothing it does not know: a port of 0, an
// unspecified source address, or a source of the other family (an IPv6
// socket's any address before an IPv4 connection) is left out.
TEST(KernelRouteLookup, TheRequestAsksWithEveryPartOfTheFlowItKnows) {
    const std::uint8_t tcp = IPPROTO_TCP;
    const RequestCase cases[] = {
        {"IPv4 destination alone", flowOf(flowEnd("192.0.2.7", 0), std::nullopt, 0, std::nullopt, std::nullopt), AF_INET,
         32, 0, {{RTA_DST, addressBytes("192.0.2.7")}}},
        {"IPv4, a new socket's question",
         flowOf(flowEnd("192.0.2.7", 30953), flowEnd("0.0.0.0", 0), tcp, 0u, 1000u), AF_INET, 32, 0,
         {{RTA_DST, addressBytes("192.0.2.7")}, {RTA_IP_PROTO, RequestBytes{IPPROTO_TCP}}, {RTA_DPORT, portBytes(30953)},
          {RTA_MARK, bytesOf(std::uint32_t{0})}, {RTA_UID, bytesOf(std::uint32_t{1000})}}},
        {"IPv4, bound to a source port", flowOf(flowEnd("192.0.2.7", 443), flowEnd("0.0.0.0", 41000), tcp, 7u, 65534u),
         AF_INET, 32, 0,
         {{RTA_DST, addressBytes("192.0.2.7")}, {RTA_IP_PROTO, RequestBytes{IPPROTO_TCP}}, {RTA_SPORT, portBytes(41000)},
          {RTA_DPORT, portBytes(443)}, {RTA_MARK, bytesOf(std::uint32_t{7})},
          {RTA_UID, bytesOf(std::uint32_t{65534})}}},
        {"IPv4, connected", flowOf(flowEnd("192.0.2.7", 443), flowEnd("198.51.100.3", 41000), tcp, 0x2au, 0u), AF_INET, 32,
         32,
         {{RTA_DST, addressBytes("192.0.2.7")}, {RTA_SRC, addressBytes("198.51.100.3")},
          {RTA_IP_PROTO, RequestBytes{IPPROTO_TCP}}, {RTA_SPORT, portBytes(41000)}, {RTA_DPORT, portBytes(443)},
          {RTA_MARK, bytesOf(std::uint32_t{0x2a})}, {RTA_UID, bytesOf(std::uint32_t{0})}}},
        {"IPv4 over an IPv6 socket bound to any", flowOf(flowEnd("192.0.2.7", 80), flowEnd("::", 41000), tcp, 0u, 1000u),
         AF_INET, 32, 0,
         {{RTA_DST, addressBytes("192.0.2.7")}, {RTA_IP_PROTO, RequestBytes{IPPROTO_TCP}}, {RTA_SPORT, portBytes(41000)},
          {RTA_DPORT, portBytes(80)}, {RTA_MARK, bytesOf(std::uint32_t{0})}, {RTA_UID, bytesOf(std::uint32_t{1000})}}},
        {"IPv6, bound to a source port", flowOf(flowEnd("fd93::9", 30953), flowEnd("::", 50000), tcp, 0u, 1000u), AF_INET6,
         128, 0,
         {{RTA_DST, addressBytes("fd93::9")}, {RTA_IP_PROTO, RequestBytes{IPPROTO_TCP}}, {RTA_SPORT, portBytes(50000)},
          {RTA_DPORT, portBytes(30953)}, {RTA_MARK, bytesOf(std::uint32_t{0})},
          {RTA_UID, bytesOf(std::uint32_t{1000})}}},
        {"IPv6, connected", flowOf(flowEnd("fd93::9", 30953), flowEnd("fd95::1", 50000), tcp, std::nullopt, 1000u), AF_INET6,
         128, 128,
         {{RTA_DST, addressBytes("fd93::9")}, {RTA_SRC, addressBytes("fd95::1")}, {RTA_IP_PROTO, RequestBytes{IPPROTO_TCP}},
          {RTA_SPORT, portBytes(50000)}, {RTA_DPORT, portBytes(30953)}, {RTA_UID, bytesOf(std::uint32_t{1000})}}},
    };
    for (const auto& row : cases) {
        const RequestBytes message = KernelRouteLookup::requestFor(row.flow, 77);
        const ReadRequest read = readBackRequest(message);
        ASSERT_TRUE(read.wellFormed) << row.name;
        EXPECT_EQ(read.header.nlmsg_len, message.size()) << row.name;
        EXPECT_EQ(read.header.nlmsg_type, RTM_GETROUTE) << row.name;
        EXPECT_EQ(read.header.nlmsg_flags, NLM_F_REQUEST) << row.name;
        EXPECT_EQ(read.header.nlmsg_seq, 77u) << row.name;
        EXPECT_EQ(read.route.rtm_family, row.family) << row.name;
        EXPECT_EQ(read.route.rtm_dst_len, row.destinationBits) << row.name;
        EXPECT_EQ(read.route.rtm_src_len, row.sourceBits) << row.name;
        EXPECT_EQ(read.attributes, row.attributes) << row.name;
    }
}

TEST(KernelRouteLookup, ADestinationThatIsNoNetworkAddressMakesNoRequest) {
    Flow flow;
    reinterpret_cast<sockaddr_un&>(flow.destination).sun_family = AF_UNIX;
    EXPECT_TRUE(KernelRouteLookup::requestFor(flow, 1).empty());
    EXPECT_EQ(KernelRouteLookup::routeOf(flow).failure, "not a network address");
}

}  // namespace
}  // namespace velto
