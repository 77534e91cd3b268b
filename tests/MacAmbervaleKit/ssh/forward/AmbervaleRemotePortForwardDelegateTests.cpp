#include "MacAmbervaleKit/ssh/forward/AmbervaleRemotePortForwardDelegate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MacAmbervaleKit/ssh/forward/ForwardTestSupport.hpp"

namespace velto::test::forward {
namespace {

using Delegate = AmbervaleRemotePortForwardDelegate;

std::string boundAddress(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

bool reachable(std::uint16_t port) { return static_cast<bool>(connectLoopback(port)); }

TEST(AmbervaleRemotePortForwardDelegate, LoopbackHostsListenOn127001WithAPortTheSystemChose) {
    for (const std::string host : {"", "127.0.0.1", "localhost", "::1"}) {
        LogCapture log;
        Delegate delegate;
        const auto owner = Delegate::newOwner();
        const auto port = delegate.startListening(host, 0, owner);
        ASSERT_TRUE(port.has_value()) << "host \"" << host << "\"";
        EXPECT_NE(*port, 0);
        const auto listeners = delegate.listeners(owner);
        ASSERT_EQ(listeners.size(), 1u);
        EXPECT_EQ(listeners[0].port, *port);
        EXPECT_EQ(listeners[0].requestedHost, host) << "the client expects its own bind address back";
        EXPECT_EQ(boundAddress(listeners[0].socket), "127.0.0.1");
        EXPECT_NE(::fcntl(listeners[0].socket, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_TRUE(reachable(*port));
        EXPECT_TRUE(log.contains("[ssh] remote forward listen 127.0.0.1:" + std::to_string(*port) + "\n"));
    }
}

TEST(AmbervaleRemotePortForwardDelegate, OtherHostsAreRefusedWithTheHostTheClientSent) {
    for (const std::string host : {"0.0.0.0", "LOCALHOST", "192.168.1.10", "::", "example.com"}) {
        LogCapture log;
        Delegate delegate;
        const auto owner = Delegate::newOwner();
        EXPECT_FALSE(delegate.startListening(host, 0, owner).has_value()) << host;
        EXPECT_EQ(delegate.listenerCount(owner), 0u);
        EXPECT_TRUE(log.contains("[ssh] remote forward reject host=" + host + " (loopback only)\n")) << host;
    }
}

TEST(AmbervaleRemotePortForwardDelegate, APortThatCannotBeBoundIsRefused) {
    Delegate delegate;
    const auto owner = Delegate::newOwner();
    const auto first = delegate.startListening("localhost", 0, owner);
    ASSERT_TRUE(first.has_value());
    struct Case {
        long long port;
        std::string line;
    };
    for (const Case& c : {Case{*first, "remote forward bind failed: Address already in use\n"},
                          Case{70000, "remote forward bind failed: port 70000 is out of range\n"}}) {
        LogCapture log;
        EXPECT_FALSE(delegate.startListening("127.0.0.1", c.port, owner).has_value()) << c.port;
        EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
    EXPECT_EQ(delegate.listenerCount(owner), 1u);
}

TEST(AmbervaleRemotePortForwardDelegate, ARequestedPortIsBoundAsAsked) {
    Delegate delegate;
    const auto owner = Delegate::newOwner();
    const auto chosen = delegate.startListening("", 0, owner);
    ASSERT_TRUE(chosen.has_value());
    ASSERT_EQ(delegate.stopListening("", *chosen, owner), Delegate::StopOutcome::stopped);
    const auto again = delegate.startListening("127.0.0.1", *chosen, owner);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *chosen);
}

TEST(AmbervaleRemotePortForwardDelegate, TheOwnerCancelsWithAnyLoopbackNameAndTheListenerCloses) {
    for (const std::string host : {"", "127.0.0.1", "localhost", "::1"}) {
        Delegate delegate;
        const auto owner = Delegate::newOwner();
        const auto port = delegate.startListening("localhost", 0, owner);
        ASSERT_TRUE(port.has_value());
        LogCapture log;
        EXPECT_EQ(delegate.stopListening(host, *port, owner), Delegate::StopOutcome::stopped) << host;
        EXPECT_FALSE(reachable(*port)) << "cancelled listener still accepts";
        EXPECT_EQ(delegate.listenerCount(owner), 0u);
        EXPECT_TRUE(log.contains("[ssh] remote forward stop 127.0.0.1:" + std::to_string(*port) + "\n"));
    }
}

TEST(AmbervaleRemotePortForwardDelegate, AnotherConnectionCannotCancelAListener) {
    Delegate delegate;
    const auto owner = Delegate::newOwner();
    const auto stranger = Delegate::newOwner();
    const auto port = delegate.startListening("localhost", 0, owner);
    ASSERT_TRUE(port.has_value());
    LogCapture log;
    EXPECT_EQ(delegate.stopListening("localhost", *port, stranger), Delegate::StopOutcome::notOwner);
    EXPECT_TRUE(reachable(*port));
    EXPECT_EQ(delegate.listenerCount(owner), 1u);
    const std::string text = log.text();
    EXPECT_EQ(text.find("remote forward stop 127.0.0.1"), std::string::npos) << text;
}

TEST(AmbervaleRemotePortForwardDelegate, CancellingWhatIsNotOpenChangesNothing) {
    Delegate delegate;
    const auto owner = Delegate::newOwner();
    const auto port = delegate.startListening("localhost", 0, owner);
    ASSERT_TRUE(port.has_value());
    auto [reserved, unused] = closedPort();
    LogCapture log;
    EXPECT_EQ(delegate.stopListening("localhost", unused, owner), Delegate::StopOutcome::notOpen);
    EXPECT_EQ(delegate.stopListening("192.168.1.10", *port, owner), Delegate::StopOutcome::notOpen);
    EXPECT_TRUE(reachable(*port));
    EXPECT_EQ(log.text().find("remote forward stop"), std::string::npos);
}

TEST(AmbervaleRemotePortForwardDelegate, ListenersPerConnectionAreCapped) {
    Delegate delegate;
    const auto owner = Delegate::newOwner();
    for (std::size_t i = 0; i < Delegate::kMaxListenersPerConnection; ++i) {
        ASSERT_TRUE(delegate.startListening("localhost", 0, owner).has_value()) << i;
    }
    LogCapture log;
    EXPECT_FALSE(delegate.startListening("localhost", 0, owner).has_value());
    EXPECT_TRUE(log.contains("remote forward reject port=0 (at most " +
                             std::to_string(Delegate::kMaxListenersPerConnection) + " listeners per connection)\n"));
    EXPECT_EQ(delegate.listenerCount(owner), Delegate::kMaxListenersPerConnection);

    const auto other = Delegate::newOwner();
    EXPECT_TRUE(delegate.startListening("localhost", 0, other).has_value()) << "one connection's cap hit another";

    const auto freed = delegate.listeners(owner).front().port;
    ASSERT_EQ(delegate.stopListening("localhost", freed, owner), Delegate::StopOutcome::stopped);
    EXPECT_TRUE(delegate.startListening("localhost", 0, owner).has_value()) << "a cancel did not free its place";
}

TEST(AmbervaleRemotePortForwardDelegate, AnEndingConnectionClosesOnlyItsOwnListeners) {
    Delegate delegate;
    const auto ending = Delegate::newOwner();
    const auto staying = Delegate::newOwner();
    const auto a = delegate.startListening("localhost", 0, ending);
    const auto b = delegate.startListening("", 0, ending);
    const auto c = delegate.startListening("localhost", 0, staying);
    ASSERT_TRUE(a && b && c);
    LogCapture log;
    delegate.stopAll(ending);
    EXPECT_FALSE(reachable(*a));
    EXPECT_FALSE(reachable(*b));
    EXPECT_TRUE(reachable(*c));
    EXPECT_EQ(delegate.listenerCount(ending), 0u);
    EXPECT_EQ(delegate.listenerCount(staying), 1u);
    EXPECT_TRUE(log.contains("remote forward stop 127.0.0.1:" + std::to_string(*a) + " (connection ended)\n"));
}

TEST(AmbervaleRemotePortForwardDelegate, DestroyingTheDelegateClosesEveryListener) {
    std::uint16_t port = 0;
    {
        Delegate delegate;
        port = delegate.startListening("localhost", 0, Delegate::newOwner()).value();
        ASSERT_TRUE(reachable(port));
    }
    EXPECT_FALSE(reachable(port));
}

}  // namespace
}  // namespace velto::test::forward
