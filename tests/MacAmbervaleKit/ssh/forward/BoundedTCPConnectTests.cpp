#include "MacAmbervaleKit/ssh/forward/BoundedTCPConnect.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <chrono>

#include "MacAmbervaleKit/ssh/forward/ForwardTestSupport.hpp"

namespace velto::test::forward {
namespace {

using namespace std::chrono_literals;

TEST(BoundedTCPConnect, ConnectsToALoopbackListenerWithASocketReadyForTheRelay) {
    UniqueFd listener = listenLoopback();
    auto outcome = BoundedTCPConnect::connect("127.0.0.1", localPort(listener.get()), 10s);
    ASSERT_TRUE(outcome.connected()) << outcome.failure;
    EXPECT_TRUE(outcome.failure.empty());

    const int fd = outcome.socket.get();
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "children of the host would inherit the connection";
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length);
    EXPECT_EQ(noDelay, 1);

    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
    char buffer[4];
    ASSERT_EQ(::recv(accepted.get(), buffer, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
}

TEST(BoundedTCPConnect, ARefusedPortFailsAtOnceWithTheReason) {
    auto [reserved, port] = closedPort();
    // A time-out no loaded run reaches: ending before it, the attempt ended
    // on the refusal.
    constexpr auto timeOut = 60s;
    const auto started = std::chrono::steady_clock::now();
    auto outcome = BoundedTCPConnect::connect("127.0.0.1", port, timeOut);
    EXPECT_FALSE(outcome.connected());
    EXPECT_EQ(outcome.failure, "Connection refused");
    EXPECT_LT(std::chrono::steady_clock::now() - started, timeOut) << "a refusal waited for the time-out";
}

TEST(BoundedTCPConnect, AHostNameTriesItsAddressesUntilOneAnswers) {
    // "localhost" may resolve to ::1 first, where nothing listens: the
    // IPv4 listener must still be found.
    UniqueFd listener = listenLoopback();
    auto outcome = BoundedTCPConnect::connect("localhost", localPort(listener.get()), 10s);
    ASSERT_TRUE(outcome.connected()) << outcome.failure;
}

TEST(BoundedTCPConnect, ATargetThatNeverAnswersFailsAtTheTimeOut) {
    const auto target = unansweredTarget();
    const auto started = std::chrono::steady_clock::now();
    auto outcome = BoundedTCPConnect::connect("127.0.0.1", target.port, 300ms);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(outcome.connected());
    EXPECT_EQ(outcome.failure, "Connection timed out");
    EXPECT_GE(elapsed, 300ms);
    // The kernel gives up on an unanswered SYN only after two minutes.
    EXPECT_LT(elapsed, 60s) << "the kernel's time-out, not ours, ended the attempt";
}

TEST(BoundedTCPConnect, AnIPv6LiteralIsUsedAsIs) {
    UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    if (!probe || ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(probe.get(), 4) != 0) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    socklen_t length = sizeof address;
    ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length);
    auto outcome = BoundedTCPConnect::connect("::1", ntohs(address.sin6_port), 10s);
    EXPECT_TRUE(outcome.connected()) << outcome.failure;
}

}  // namespace
}  // namespace velto::test::forward
