#include "MacAmbervaleKit/ssh/sftp/SFTPChannelSession.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <filesystem>
#include <string>
#include <vector>

#include "MacAmbervaleKit/ssh/sftp/SFTPTestPackets.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

using test::packet;
using test::str;
using test::u32;
using test::u64;

// A channel whose peer window opens by `window` bytes at a time, and which
// keeps the client bytes the session would not take, like an SSH channel.
// `duringWrite` runs inside a write, as libssh runs its callbacks inside the
// flush that ends every channel write.
struct FakeSFTPChannel {
    std::size_t window = 0;
    std::string sent;
    std::string held;
    int finishes = 0;
    std::function<void()> duringWrite;
    std::function<void()> duringRead;

    SFTPChannelSession::Carrier carrier() {
        return {[this](const char* data, std::size_t size) {
                    std::size_t count = std::min(size, window);
                    sent.append(data, count);
                    window -= count;
                    if (auto nested = std::exchange(duringWrite, nullptr)) nested();
                    return count;
                },
                [this](char* buffer, std::size_t size) {
                    if (auto nested = std::exchange(duringRead, nullptr)) nested();
                    std::size_t count = std::min(size, held.size());
                    std::copy_n(held.data(), count, buffer);
                    held.erase(0, count);
                    return count;
                },
                [this] { ++finishes; }};
    }

    // Delivers client bytes the way libssh does (what is not taken stays),
    // then runs the session as the connection loop does after a wake-up.
    void deliver(SFTPChannelSession& session, const std::string& bytes) {
        arrive(session, bytes);
        session.pump();
    }

    // The data callback alone.
    void arrive(SFTPChannelSession& session, const std::string& bytes) {
        held += bytes;
        std::size_t taken = session.clientData(held.data(), held.size());
        held.erase(0, taken);
    }
};

class SFTPChannelSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::canonical(dir.path());
        auto delegate = std::make_shared<LocalSFTPDelegate>(root, LocalSFTPDelegate::RootsProvider{},
                                                            [](const std::string&) {});
        session = std::make_unique<SFTPChannelSession>(delegate, std::string("velto"), channel.carrier());
    }

    // Opens the window bit by bit until every reply byte is out.
    void drain() {
        for (int round = 0; round < 100000 && session->backlog() > 0; ++round) {
            channel.window += 64 * 1024;
            session->pump();
        }
    }

    std::string handleOf(const std::string& reply) {
        // length, type HANDLE, id, handle string
        return reply.substr(13, static_cast<std::size_t>(reply[12]));
    }

    static constexpr std::uint32_t kChunk = 256 * 1024;
    static constexpr std::size_t kReply = 13 + kChunk;

    void useLimits(SFTPChannelSession::Limits limits) {
        auto delegate = std::make_shared<LocalSFTPDelegate>(root, LocalSFTPDelegate::RootsProvider{},
                                                            [](const std::string&) {});
        session = std::make_unique<SFTPChannelSession>(delegate, std::string("velto"), channel.carrier(), limits);
    }

    // Opens a file of `reads` chunks (each differs) with the window open,
    // then closes it; answers the reads of the whole file.
    std::string openAndReadAll(std::uint32_t reads) {
        content.assign(std::size_t{reads} * kChunk, '\0');
        for (std::size_t index = 0; index < content.size(); ++index) {
            content[index] = static_cast<char>((index * 7) ^ (index >> 18));
        }
        test::writeFile(root / "f", content);
        channel.window = 1 << 20;
        channel.deliver(*session, packet(1, u32(3)) + packet(3, u32(1) + str("/f") + u32(1) + u32(0)));
        std::string handle = handleOf(channel.sent.substr(test::versionReply().size()));
        channel.sent.clear();
        channel.window = 0;
        std::string all;
        for (std::uint32_t index = 0; index < reads; ++index) {
            all += packet(5, u32(1000 + index) + str(handle) + u64(std::uint64_t{index} * kChunk) + u32(kChunk));
        }
        return all;
    }

    void expectEveryReplyInOrder(std::uint32_t reads) {
        ASSERT_EQ(channel.sent.size(), reads * kReply);
        for (std::uint32_t index = 0; index < reads; ++index) {
            std::size_t at = index * kReply;
            ASSERT_EQ(channel.sent.substr(at, 4), u32(kReply - 4)) << index;
            ASSERT_EQ(channel.sent[at + 4], 103) << index;
            ASSERT_EQ(channel.sent.substr(at + 5, 4), u32(1000 + index)) << index;
            ASSERT_EQ(channel.sent.substr(at + 9, 4), u32(kChunk)) << index;
            ASSERT_TRUE(channel.sent.compare(at + 13, kChunk, content, std::size_t{index} * kChunk, kChunk) == 0)
                << "data of read " << index;
        }
    }

    std::string content;

    test::TempDir dir;
    fs::path root;
    FakeSFTPChannel channel;
    std::unique_ptr<SFTPChannelSession> session;
};

TEST_F(SFTPChannelSessionTest, RepliesWaitForTheWindowAndGoOutWhole) {
    std::string content(3 * 256 * 1024, '\0');
    for (std::size_t index = 0; index < content.size(); ++index) content[index] = static_cast<char>(index % 251);
    test::writeFile(root / "f", content);
    channel.deliver(*session, packet(1, u32(3)));
    EXPECT_EQ(session->backlog(), test::versionReply().size());  // the version reply waits: no window yet
    drain();
    channel.sent.clear();
    channel.deliver(*session, packet(3, u32(1) + str("/f") + u32(1) + u32(0)));
    drain();
    std::string handle = handleOf(channel.sent);
    channel.sent.clear();
    std::string reads;
    for (std::uint32_t id = 0; id < 3; ++id) {
        reads += packet(5, u32(10 + id) + str(handle) + u64(id * 256 * 1024) + u32(256 * 1024));
    }
    channel.deliver(*session, reads);
    drain();
    // Three DATA replies, each: length, type, id, data length, data.
    std::string received;
    std::size_t at = 0;
    for (std::uint32_t id = 0; id < 3; ++id) {
        ASSERT_GE(channel.sent.size(), at + 13);
        EXPECT_EQ(channel.sent[at + 4], 103);
        EXPECT_EQ(channel.sent.substr(at + 5, 4), u32(10 + id));
        received += channel.sent.substr(at + 13, 256 * 1024);
        at += 13 + 256 * 1024;
    }
    EXPECT_EQ(at, channel.sent.size());
    EXPECT_EQ(received, content);
}

TEST_F(SFTPChannelSessionTest, ClientBytesStayInTheChannelWhileRepliesBackUp) {
    test::writeFile(root / "f", std::string(256 * 1024, 'x'));
    channel.window = 1 << 20;
    channel.deliver(*session, packet(1, u32(3)) + packet(3, u32(1) + str("/f") + u32(1) + u32(0)));
    std::string handle = handleOf(channel.sent.substr(test::versionReply().size()));
    channel.window = 0;
    std::string read = packet(5, u32(2) + str(handle) + u64(0) + u32(256 * 1024));
    std::size_t requests = SFTPChannelSession::kBacklogLimit / (256 * 1024) + 10;
    for (std::size_t index = 0; index < requests; ++index) channel.deliver(*session, read);
    // The session stopped taking requests once the backlog reached its limit.
    EXPECT_GE(session->backlog(), SFTPChannelSession::kBacklogLimit);
    EXPECT_LT(session->backlog(), SFTPChannelSession::kBacklogLimit + 2 * (256 * 1024 + 13));
    EXPECT_FALSE(channel.held.empty());
    drain();
    EXPECT_TRUE(channel.held.empty()) << "held requests are taken once the replies are out";
    EXPECT_EQ(session->backlog(), 0u);
}

TEST_F(SFTPChannelSessionTest, OneDeliveryOfManyReadsQueuesNoMoreThanTheLimitPlusOneReply) {
    constexpr std::uint32_t kReads = 64;
    std::string reads = openAndReadAll(kReads);
    std::size_t taken = session->clientData(reads.data(), reads.size());
    EXPECT_LT(taken, reads.size());
    EXPECT_EQ(taken % (reads.size() / kReads), 0u) << "only whole requests are taken";
    EXPECT_GE(session->backlog(), SFTPChannelSession::kBacklogLimit);
    EXPECT_LE(session->backlog(), SFTPChannelSession::kBacklogLimit + kReply);
    EXPECT_EQ(session->backlog(), taken / (reads.size() / kReads) * kReply);
    channel.held = reads.substr(taken);

    // Held bytes are not read in while the window stays closed.
    session->pump();
    EXPECT_LE(session->backlog(), SFTPChannelSession::kBacklogLimit + kReply);
    EXPECT_EQ(channel.held, reads.substr(taken));

    drain();
    EXPECT_TRUE(channel.held.empty());
    expectEveryReplyInOrder(kReads);
}

TEST_F(SFTPChannelSessionTest, HeldBytesReadOutOfTheChannelKeepTheirPlaceBeforeNewerRequests) {
    test::writeFile(root / "f", std::string(256 * 1024, 'x'));
    channel.window = 1 << 20;
    channel.deliver(*session, packet(1, u32(3)) + packet(3, u32(1) + str("/f") + u32(1) + u32(0)));
    std::string handle = handleOf(channel.sent.substr(test::versionReply().size()));
    channel.sent.clear();
    channel.window = 0;
    std::string reads;
    for (std::uint32_t id = 0; id < 40; ++id) reads += packet(5, u32(id) + str(handle) + u64(0) + u32(256 * 1024));
    // The requests reach the session as bytes the channel held, read out by
    // the pump in one piece, so the session keeps those it cannot answer yet.
    channel.held = reads;
    session->pump();
    EXPECT_TRUE(channel.held.empty());
    EXPECT_LE(session->backlog(), SFTPChannelSession::kBacklogLimit + 256 * 1024 + 13);
    // A newer request arrives through the data callback inside the second
    // write of a round: the first one made room, and older requests still
    // wait in the session.
    std::string stat = packet(17, u32(99) + str("/f"));
    std::size_t heldAfterArrival = 0;
    channel.duringWrite = [&] {
        channel.duringWrite = [&] {
            channel.arrive(*session, stat);
            heldAfterArrival = channel.held.size();
        };
    };
    drain();
    EXPECT_EQ(heldAfterArrival, stat.size()) << "the channel keeps the newer request";
    std::vector<std::uint32_t> ids;
    for (std::size_t at = 0; at + 9 <= channel.sent.size();) {
        ids.push_back(static_cast<std::uint32_t>(test::parseU32(channel.sent.substr(at + 5, 4))));
        at += 4 + test::parseU32(channel.sent.substr(at, 4));
    }
    std::vector<std::uint32_t> expected;
    for (std::uint32_t id = 0; id < 40; ++id) expected.push_back(id);
    expected.push_back(99);
    EXPECT_EQ(ids, expected);
}

TEST_F(SFTPChannelSessionTest, RequestsArrivingInsideAWriteKeepTheReplyStreamWhole) {
    std::string content(200 * 1024, '\0');
    for (std::size_t index = 0; index < content.size(); ++index) content[index] = static_cast<char>(index * 13);
    test::writeFile(root / "f", content);
    channel.window = 1 << 20;
    channel.deliver(*session, packet(1, u32(3)) + packet(3, u32(1) + str("/f") + u32(1) + u32(0)));
    std::string handle = handleOf(channel.sent.substr(test::versionReply().size()));
    channel.sent.clear();
    auto read = [&](std::uint32_t id) {
        return packet(5, u32(id) + str(handle) + u64((id - 100) * 32768) + u32(32768));
    };
    // The window lets part of the first replies out; the write that sends
    // them brings the next requests in, as a flush in libssh does.
    channel.window = 40000;
    channel.duringWrite = [&] { channel.arrive(*session, read(103) + read(104)); };
    channel.arrive(*session, read(100) + read(101) + read(102));
    session->pump();
    drain();
    std::string received;
    std::size_t at = 0;
    for (std::uint32_t id = 100; id <= 104; ++id) {
        ASSERT_GE(channel.sent.size(), at + 13) << id;
        ASSERT_EQ(channel.sent[at + 4], 103) << id;
        ASSERT_EQ(channel.sent.substr(at + 5, 4), u32(id));
        received += channel.sent.substr(at + 13, 32768);
        at += 13 + 32768;
    }
    EXPECT_EQ(at, channel.sent.size());
    EXPECT_EQ(received, content.substr(0, 5 * 32768));
}

// A client that keeps reads in flight brings new ones in with every write, so
// one pump can go on writing for as long as the transfer lasts: what was sent
// must be let go on the way, not kept (and copied) until the pump returns.
TEST_F(SFTPChannelSessionTest, ReplyBufferStaysBoundedWhileRequestsKeepArrivingInsideWrites) {
    constexpr std::uint32_t kRead = 32768;
    std::string content(1 << 20, '\0');
    for (std::size_t index = 0; index < content.size(); ++index) content[index] = static_cast<char>(index * 7);
    test::writeFile(root / "f", content);
    channel.window = 1 << 20;
    channel.deliver(*session, packet(1, u32(3)) + packet(3, u32(1) + str("/f") + u32(1) + u32(0)));
    std::string handle = handleOf(channel.sent.substr(test::versionReply().size()));
    channel.sent.clear();
    std::uint32_t nextId = 100;
    auto read = [&] {
        std::uint32_t id = nextId++;
        return packet(5, u32(id) + str(handle) + u64((id % 32) * kRead) + u32(kRead));
    };
    constexpr int kRounds = 1024;  // 32 MiB through one pump
    int rounds = 0;
    std::size_t largest = 0;
    std::function<void()> more = [&] {
        largest = std::max(largest, session->replyBufferSize());
        if (++rounds >= kRounds) return;
        channel.window = 1 << 30;
        channel.arrive(*session, read());
        channel.duringWrite = more;
    };
    channel.duringWrite = more;
    std::string first = read();
    channel.arrive(*session, first + read());
    session->pump();
    drain();
    ASSERT_EQ(rounds, kRounds);
    EXPECT_EQ(session->backlog(), 0u);
    // Every reply went out whole and in order.
    ASSERT_EQ(channel.sent.size(), static_cast<std::size_t>(kRounds + 1) * (13 + kRead));
    for (std::uint32_t id = 100; id < nextId; ++id) {
        std::size_t at = (id - 100) * (13 + kRead);
        ASSERT_EQ(channel.sent.substr(at + 5, 4), u32(id));
        ASSERT_EQ(channel.sent.compare(at + 13, kRead, content, (id % 32) * kRead, kRead), 0) << id;
    }
    EXPECT_LE(largest, 1u << 20);
}

// A carrier that cannot hold bytes back (standard input) gives a request
// queue: every request is read while replies wait, but only a few replies are
// made ahead of what the client takes, and all go out whole and in order.
TEST_F(SFTPChannelSessionTest, WithARequestQueueAClientThatSendsEverythingFirstHasItsRequestsReadButAnsweredLazily) {
    constexpr std::size_t kEager = 512 * 1024;
    useLimits({.backlog = 16 * 1024 * 1024, .requestQueue = 64 * 1024, .eagerReplies = kEager});
    constexpr std::uint32_t kReads = 64;
    channel.held = openAndReadAll(kReads);
    session->pump();
    EXPECT_TRUE(channel.held.empty()) << "every request is read while the client reads nothing";
    EXPECT_GT(session->queuedRequestBytes(), 0u);
    EXPECT_GE(session->backlog(), kEager);
    EXPECT_LE(session->backlog(), kEager + kReply) << "replies are made only a little ahead";
    std::size_t largest = 0;
    for (int round = 0; round < 100000 && session->backlog() > 0; ++round) {
        channel.window += 64 * 1024;
        session->pump();
        largest = std::max(largest, session->backlog());
    }
    EXPECT_LE(largest, kEager + kReply);
    EXPECT_EQ(session->queuedRequestBytes(), 0u);
    expectEveryReplyInOrder(kReads);
}

TEST_F(SFTPChannelSessionTest, AFullRequestQueueIsAnsweredUpToTheBacklogLimitBeforeReadingStops) {
    constexpr std::size_t kBacklog = 4 * 1024 * 1024;
    useLimits({.backlog = kBacklog, .requestQueue = 1024, .eagerReplies = 512 * 1024});
    constexpr std::uint32_t kReads = 64;
    std::string reads = openAndReadAll(kReads);
    channel.held = reads;
    session->pump();
    // The queue went over its limit, so its requests were answered as they
    // would be without a queue: up to the backlog limit, not the eager one.
    EXPECT_GE(session->backlog(), kBacklog);
    EXPECT_LE(session->backlog(), kBacklog + kReply);
    EXPECT_GT(session->queuedRequestBytes(), 1024u);
    EXPECT_FALSE(session->wantsInput());
    // Reading has stopped: a newer request stays with the carrier.
    std::string stat = packet(17, u32(99) + str("/f"));
    channel.held = stat;
    session->pump();
    EXPECT_EQ(channel.held, stat);
    drain();
    EXPECT_TRUE(channel.held.empty());
    ASSERT_GT(channel.sent.size(), kReads * kReply);
    EXPECT_EQ(channel.sent.substr(kReads * kReply + 5, 4), u32(99)) << "the newer request is answered last";
    channel.sent.resize(kReads * kReply);
    expectEveryReplyInOrder(kReads);
}

TEST_F(SFTPChannelSessionTest, RequestsTakenInWhileLookingForHeldInputAreAnsweredAtOnce) {
    channel.window = 1 << 20;
    channel.deliver(*session, packet(1, u32(3)));
    channel.sent.clear();
    // libssh polls the socket when asked for held bytes; requests that come
    // in then go to the data callback, and the socket is drained: nothing
    // would wake the loop for their replies later.
    channel.duringRead = [&] { channel.arrive(*session, packet(16, u32(5) + str("."))); };
    session->pump();
    EXPECT_EQ(session->backlog(), 0u);
    ASSERT_GE(channel.sent.size(), 9u);
    EXPECT_EQ(channel.sent[4], 104);  // NAME
    EXPECT_EQ(channel.sent.substr(5, 4), u32(5));
}

TEST_F(SFTPChannelSessionTest, EndOfFileFinishesTheChannelAfterTheReplies) {
    channel.deliver(*session, packet(1, u32(3)) + packet(16, u32(1) + str(".")));
    session->clientEOF();
    session->pump();
    EXPECT_EQ(channel.finishes, 0) << "replies still wait for the window";
    drain();
    EXPECT_EQ(channel.finishes, 1);
    EXPECT_TRUE(session->finished());
    session->pump();
    EXPECT_EQ(channel.finishes, 1);
}

TEST_F(SFTPChannelSessionTest, AProtocolViolationEndsTheChannel) {
    channel.window = 1 << 20;
    channel.deliver(*session, packet(1, u32(3)));
    channel.deliver(*session, u32(10 * 1024 * 1024) + "x");
    EXPECT_EQ(channel.finishes, 1);
    EXPECT_TRUE(session->finished());
}

}  // namespace
}  // namespace velto
