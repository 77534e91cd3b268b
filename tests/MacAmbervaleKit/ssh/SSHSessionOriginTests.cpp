#include "MacAmbervaleKit/ssh/SSHSessionOrigin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace velto {
namespace {

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

std::uint16_t localPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

// A listener on the loopback of `family` (IPv6 accepting IPv4 too, as a
// listener on "::" does), or -1 where the machine has none.
int loopbackListener(int family) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int bound = -1;
    if (family == AF_INET6) {
        int no = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (bound != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connectIPv4Loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// An IPv4 client, on a listener of each kind, is named by its IPv4 address
// and its own port; the server's end by the address and port it reached.
class SSHSessionOriginTest : public ::testing::TestWithParam<int> {};

TEST_P(SSHSessionOriginTest, NamesBothEndsOfAnIPv4Client) {
    Descriptor listener(loopbackListener(GetParam()));
    if (listener.fd < 0) GTEST_SKIP() << "no loopback listener of this family here";
    const std::uint16_t serverPort = localPort(listener.fd);
    Descriptor client(connectIPv4Loopback(serverPort));
    ASSERT_GE(client.fd, 0) << std::strerror(errno);
    Descriptor accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.fd, 0) << std::strerror(errno);

    const auto origin = SSHSessionOrigin::ofSocket(accepted.fd);
    ASSERT_TRUE(origin.has_value());
    const std::string clientPort = std::to_string(localPort(client.fd));
    const std::string server = std::to_string(serverPort);
    EXPECT_EQ(origin->connectionValue(), "127.0.0.1 " + clientPort + " 127.0.0.1 " + server);
    EXPECT_EQ(origin->clientValue(), "127.0.0.1 " + clientPort + " " + server);
}

INSTANTIATE_TEST_SUITE_P(Listeners, SSHSessionOriginTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "DualStackIPv6"; });

TEST(SSHSessionOriginSockets, NoneForASocketWithoutAnInternetAddress) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Descriptor first(pair[0]);
    Descriptor second(pair[1]);
    EXPECT_FALSE(SSHSessionOrigin::ofSocket(first.fd).has_value());
    EXPECT_FALSE(SSHSessionOrigin::ofSocket(-1).has_value());
}

}  // namespace
}  // namespace velto
