#include "MacAmbervaleKit/ssh/forward/TCPChannelRelay.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "MacAmbervaleKit/ssh/forward/IForwardChannel.hpp"
#include "MacAmbervaleKit/ssh/forward/ForwardTestSupport.hpp"

namespace velto::test::forward {
namespace {

// An SSH channel as libssh presents it: the client's bytes are kept in the
// channel until the relay takes them, and every new packet offers the relay
// everything kept so far.
struct FakeForwardChannel final : IForwardChannel {
    std::size_t window = 1 << 30;
    bool backlogged = false;
    std::string sent;  // to the client
    std::string held;  // from the client, not yet taken
    bool eofSent = false;
    bool closed = false;
    int takes = 0;
    TCPChannelRelay* relay = nullptr;

    std::size_t writable() override { return closed || backlogged ? 0 : window; }
    std::size_t write(const char* data, std::size_t size) override {
        EXPECT_FALSE(eofSent) << "data after end of file";
        if (closed) return 0;
        size = std::min(size, window);
        sent.append(data, size);
        window -= size;
        return size;
    }
    std::size_t heldInput() override { return closed ? 0 : held.size(); }
    std::size_t takeHeldInput(char* buffer, std::size_t size) override {
        size = std::min(size, held.size());
        std::copy_n(held.data(), size, buffer);
        held.erase(0, size);
        ++takes;
        return size;
    }
    void sendEOF() override {
        EXPECT_FALSE(closed);
        eofSent = true;
    }
    void close() override { closed = true; }

    // A data packet from the client.
    std::size_t deliver(const std::string& bytes) {
        held += bytes;
        const std::size_t taken = relay->clientData(held.data(), held.size());
        held.erase(0, taken);
        return taken;
    }
};

class TCPChannelRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto [relaySide, peerSide] = socketPair();
        peer = std::move(peerSide);
        makeRelay(std::move(relaySide), ExtendedDataPolicy::closeChannel);
    }

    void makeRelay(UniqueFd socket, ExtendedDataPolicy policy) {
        setNonBlocking(socket.get());
        relay = std::make_unique<TCPChannelRelay>(std::move(socket), channel, policy);
        channel.relay = relay.get();
    }

    short interest() {
        std::vector<pollfd> fds;
        relay->appendPollDescriptors(fds);
        return fds.at(0).fd < 0 ? 0 : fds[0].events;
    }

    // Runs the relay as the connection loop would until done() holds; poll
    // waits for real readiness (the time limit only ends a broken run).
    bool runUntil(const std::function<bool()>& done, const std::function<void()>& eachRound = {}) {
        for (int round = 0; round < 100000; ++round) {
            if (eachRound) eachRound();
            if (done()) return true;
            std::vector<pollfd> fds;
            relay->appendPollDescriptors(fds);
            if (fds[0].fd >= 0 && ::poll(fds.data(), fds.size(), 5000) < 0) return false;
            relay->handleEvents(fds);
            relay->pump();
        }
        return done();
    }

    FakeForwardChannel channel;
    UniqueFd peer;
    std::unique_ptr<TCPChannelRelay> relay;
};

TEST_F(TCPChannelRelayTest, SocketBytesReachTheChannelInOrderAndNoFasterThanTheWindow) {
    const std::string payload = randomBytes(600 * 1024, 1);
    std::size_t written = 0;
    channel.window = 100 * 1024;
    ASSERT_TRUE(runUntil([&] { return channel.sent.size() == 100 * 1024; },
                         [&] { written += fillSocket(peer.get(), payload.substr(written)); }));
    relay->pump();
    EXPECT_EQ(channel.sent.size(), 100u * 1024) << "read past the client's window";
    EXPECT_EQ(relay->bufferedBytes(), 0u) << "the relay queued socket bytes of its own";
    EXPECT_EQ(interest() & POLLIN, 0) << "the socket is still read while the window is shut";

    channel.window = 1 << 30;
    ASSERT_TRUE(runUntil([&] { return channel.sent.size() == payload.size(); },
                         [&] { written += fillSocket(peer.get(), payload.substr(written)); }));
    EXPECT_EQ(channel.sent, payload);
}

TEST_F(TCPChannelRelayTest, OutputWaitingOnTheConnectionHoldsTheSocket) {
    channel.backlogged = true;
    ASSERT_EQ(fillSocket(peer.get(), "queued"), 6u);
    relay->pump();
    EXPECT_EQ(channel.sent, "");
    EXPECT_EQ(interest() & POLLIN, 0);

    channel.backlogged = false;
    ASSERT_TRUE(runUntil([&] { return channel.sent == "queued"; }));
}

TEST_F(TCPChannelRelayTest, ClientBytesWaitInTheChannelWhileTheSocketIsFull) {
    const std::string payload = randomBytes(3 * 1024 * 1024, 2);
    const std::size_t packet = 32 * 1024;
    std::size_t delivered = 0;
    // The peer reads nothing: the socket fills and the rest stays in the channel.
    while (delivered < payload.size()) {
        channel.deliver(payload.substr(delivered, packet));
        delivered += packet;
    }
    ASSERT_GT(channel.held.size(), 1024u * 1024) << "the socket cannot have taken everything";
    EXPECT_EQ(relay->bufferedBytes(), 0u) << "bytes the socket refused went into a queue of the relay";
    EXPECT_NE(interest() & POLLOUT, 0) << "nothing wakes the relay when the socket drains";

    // More packets while the socket is full: the relay takes none of them.
    EXPECT_EQ(channel.deliver("more"), 0u);
    channel.held.erase(channel.held.size() - 4);

    std::string received;
    ASSERT_TRUE(runUntil([&] { return received.size() == payload.size(); },
                         [&] { received += readAvailable(peer.get()); }));
    EXPECT_TRUE(received == payload) << "bytes lost or reordered";
    EXPECT_TRUE(channel.held.empty());
    EXPECT_LE(channel.takes, 2) << "held bytes are taken in one piece once the socket has room";
}

TEST_F(TCPChannelRelayTest, EndOfInputFromTheSocketBecomesEndOfFileAfterItsData) {
    ASSERT_EQ(fillSocket(peer.get(), "answer"), 6u);
    ::shutdown(peer.get(), SHUT_WR);
    ASSERT_TRUE(runUntil([&] { return channel.eofSent; }));
    EXPECT_EQ(channel.sent, "answer");
    EXPECT_FALSE(channel.closed) << "half-closed: the client may still send";

    EXPECT_EQ(channel.deliver("late question"), 13u);
    bool eof = false;
    EXPECT_EQ(readAvailable(peer.get(), &eof), "late question");
    EXPECT_FALSE(eof);

    relay->clientEOF();
    std::string rest;
    ASSERT_TRUE(runUntil([&] { return relay->finished(); }));
    rest = readAvailable(peer.get(), &eof);
    EXPECT_TRUE(eof) << "the client's end of file did not reach the socket";
    EXPECT_TRUE(channel.closed) << "both directions ended but the channel stays open";
}

TEST_F(TCPChannelRelayTest, ClientEndOfFileReachesTheSocketOnlyAfterEveryHeldByte) {
    const std::string payload = randomBytes(2 * 1024 * 1024, 3);
    for (std::size_t at = 0; at < payload.size(); at += 32 * 1024) channel.deliver(payload.substr(at, 32 * 1024));
    relay->clientEOF();
    ASSERT_FALSE(channel.held.empty());

    std::string received;
    bool eof = false;
    ASSERT_TRUE(runUntil([&] { return eof; }, [&] { received += readAvailable(peer.get(), &eof); }));
    EXPECT_TRUE(received == payload) << "end of file overtook data: " << received.size() << " of " << payload.size();
    EXPECT_FALSE(relay->finished()) << "the target may still answer";

    ASSERT_EQ(fillSocket(peer.get(), "done"), 4u);
    peer.reset();
    ASSERT_TRUE(runUntil([&] { return relay->finished(); }));
    EXPECT_EQ(channel.sent, "done");
    EXPECT_TRUE(channel.eofSent);
    EXPECT_TRUE(channel.closed);
}

TEST_F(TCPChannelRelayTest, ClientCloseClosesTheSocketAfterWhatTheClientSent) {
    const std::string payload = randomBytes(1024 * 1024, 4);
    for (std::size_t at = 0; at < payload.size(); at += 32 * 1024) channel.deliver(payload.substr(at, 32 * 1024));
    relay->clientClosed();
    std::string received;
    bool eof = false;
    ASSERT_TRUE(runUntil([&] { return eof; }, [&] { received += readAvailable(peer.get(), &eof); }));
    EXPECT_TRUE(received == payload);
    EXPECT_TRUE(relay->finished());
    EXPECT_TRUE(channel.closed);
    EXPECT_FALSE(channel.eofSent);
}

TEST_F(TCPChannelRelayTest, TargetResetClosesTheChannel) {
    auto [relaySide, target] = tcpPair();
    makeRelay(std::move(relaySide), ExtendedDataPolicy::closeChannel);
    linger abortive{1, 0};
    ::setsockopt(target.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    target.reset();
    ASSERT_TRUE(runUntil([&] { return relay->finished(); }));
    EXPECT_TRUE(channel.closed);
}

TEST_F(TCPChannelRelayTest, TargetGoneWhileTheClientSendsClosesTheChannel) {
    peer.reset();
    channel.deliver("to nobody");
    ASSERT_TRUE(runUntil([&] { return relay->finished(); }));
    EXPECT_TRUE(channel.closed);
}

TEST_F(TCPChannelRelayTest, ExtendedDataFromTheClient) {
    struct Case {
        ExtendedDataPolicy policy;
        bool pairEnds;
    };
    for (const Case& c : {Case{ExtendedDataPolicy::closeChannel, true}, Case{ExtendedDataPolicy::drop, false}}) {
        FakeForwardChannel fresh;
        auto [relaySide, peerSide] = socketPair();
        setNonBlocking(relaySide.get());
        TCPChannelRelay subject(std::move(relaySide), fresh, c.policy);
        fresh.relay = &subject;

        EXPECT_EQ(subject.clientExtendedData(5), 5u) << "extended data must never be left in the channel";
        fresh.deliver("data");
        subject.pump();
        bool eof = false;
        const std::string received = readAvailable(peerSide.get(), &eof);
        EXPECT_EQ(subject.finished(), c.pairEnds);
        EXPECT_EQ(fresh.closed, c.pairEnds);
        if (c.pairEnds) {
            EXPECT_TRUE(eof) << "the target's connection stays open";
        } else {
            EXPECT_EQ(received, "data") << "ordinary data stopped after dropped extended data";
        }
    }
}

TEST(TCPChannelRelayAttach, BytesHeldBeforeTheRelayExistedAreRelayed) {
    FakeForwardChannel channel;
    channel.held = "early bytes";
    auto [relaySide, peer] = socketPair();
    setNonBlocking(relaySide.get());
    TCPChannelRelay relay(std::move(relaySide), channel, ExtendedDataPolicy::drop);
    channel.relay = &relay;
    relay.pump();
    EXPECT_EQ(readAvailable(peer.get()), "early bytes");
}

TEST(TCPChannelRelayAttach, AbortClosesTheSocket) {
    FakeForwardChannel channel;
    auto [relaySide, peer] = socketPair();
    setNonBlocking(relaySide.get());
    TCPChannelRelay relay(std::move(relaySide), channel, ExtendedDataPolicy::drop);
    relay.abort();
    bool eof = false;
    readAvailable(peer.get(), &eof);
    EXPECT_TRUE(eof);
    EXPECT_TRUE(relay.finished());
}

}  // namespace
}  // namespace velto::test::forward
