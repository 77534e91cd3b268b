#include "MacAmbervaleKit/core/AmbervaleTCPListener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "AgentTestSupport.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

using tcp = boost::asio::ip::tcp;

int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    ::getsockopt(fd, level, name, &value, &size);
    return value;
}

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

class AmbervaleTCPListenerTests : public ::testing::Test {
protected:
    std::shared_ptr<AmbervaleTCPListener> openAndStart() {
        auto listener = AmbervaleTCPListener::open(io, "127.0.0.1", 0, "Test");
        listener->start([this](tcp::socket socket) { accepted.push_back(std::move(socket)); },
                        [this](const AmbervaleTCPListener::State& state) { states.push_back(state); });
        return listener;
    }

    // Runs the io_context until cond holds; each step waits for real work.
    template <class Cond>
    void runUntil(Cond cond) {
        while (!cond()) ASSERT_GT(io.run_one(), 0u) << "io_context ran out of work";
    }

    boost::asio::io_context io;
    std::vector<tcp::socket> accepted;
    std::vector<AmbervaleTCPListener::State> states;
};

TEST_F(AmbervaleTCPListenerTests, ReportsReadyFromTheLoopNotFromStart) {
    auto listener = openAndStart();
    EXPECT_TRUE(states.empty());
    runUntil([&] { return !states.empty(); });
    ASSERT_EQ(states.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<AmbervaleTCPListener::Ready>(states[0]));
    EXPECT_NE(listener->port(), 0);
}

TEST_F(AmbervaleTCPListenerTests, ACancelledListenerReportsNothingAndRefusesClients) {
    auto listener = openAndStart();
    const auto port = listener->port();
    listener->cancel();
    io.run();
    EXPECT_TRUE(states.empty());
    EXPECT_TRUE(test::connectionRefused(port));
}

TEST_F(AmbervaleTCPListenerTests, EverySocketIsCloseOnExecAndAcceptedOnesCarryTheTransportSettings) {
    auto listener = openAndStart();
    const int listening = test::listeningSocketFor(listener->port());
    ASSERT_GE(listening, 0);
    EXPECT_TRUE(closeOnExec(listening));

    test::LoopbackClient client(listener->port());
    runUntil([&] { return !accepted.empty(); });
    const int fd = accepted[0].native_handle();
    EXPECT_TRUE(closeOnExec(fd));
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 4);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
}

TEST_F(AmbervaleTCPListenerTests, AcceptsEveryWaitingClient) {
    auto listener = openAndStart();
    test::LoopbackClient a(listener->port()), b(listener->port()), c(listener->port());
    runUntil([&] { return accepted.size() == 3; });
    EXPECT_EQ(accepted.size(), 3u);
}

TEST_F(AmbervaleTCPListenerTests, ATakenPortIsAnErrorOfTheGivenDomain) {
    auto first = AmbervaleTCPListener::open(io, "127.0.0.1", 0, "Test");
    try {
        AmbervaleTCPListener::open(io, "127.0.0.1", first->port(), "AmbervaleAgent");
        FAIL() << "a second listener bound the same port";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), "AmbervaleAgent");
        EXPECT_EQ(error.code(), EADDRINUSE);
        EXPECT_EQ(error.message(), "Address already in use");
    }
    EXPECT_THROW(AmbervaleTCPListener::open(io, "not-an-address", 0, "Test"), Error);
}

TEST_F(AmbervaleTCPListenerTests, ABrokenListeningSocketIsReportedOnceAsFailed) {
    auto listener = openAndStart();
    runUntil([&] { return states.size() == 1; });
    const int listening = test::listeningSocketFor(listener->port());
    ASSERT_GE(listening, 0);
    // On Linux, shutting down a listening socket makes accept fail with EINVAL.
    ASSERT_EQ(::shutdown(listening, SHUT_RDWR), 0);
    runUntil([&] { return states.size() == 2; });
    io.run();
    ASSERT_EQ(states.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<AmbervaleTCPListener::Failed>(states[1]));
    EXPECT_FALSE(std::get<AmbervaleTCPListener::Failed>(states[1]).description.empty());
    EXPECT_TRUE(listener->isCancelled());
}

TEST_F(AmbervaleTCPListenerTests, RunningOutOfDescriptorsDelaysAClientInsteadOfFailingTheListener) {
    auto listener = openAndStart();
    runUntil([&] { return states.size() == 1; });
    test::LoopbackClient client(listener->port());

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // With the lowest free descriptor as the limit, no accept can get one.
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const std::size_t handled = io.run_one();  // the waiting client wakes the listener
    const bool acceptedWhileShort = !accepted.empty();
    const std::size_t statesWhileShort = states.size();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    ASSERT_EQ(handled, 1u);
    EXPECT_FALSE(acceptedWhileShort);
    EXPECT_EQ(statesWhileShort, 1u) << "running short of descriptors was reported as a failure";
    EXPECT_FALSE(listener->isCancelled());
    runUntil([&] { return accepted.size() == 1; });
    EXPECT_EQ(states.size(), 1u);
}

}  // namespace
}  // namespace velto
