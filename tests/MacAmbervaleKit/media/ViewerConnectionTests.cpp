#include "MacAmbervaleKit/media/ViewerConnection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <future>

#include "MacAmbervaleKit/core/MainActor.hpp"
#include "protocol/wire/AmbervaleFraming.hpp"

namespace velto {
namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// A viewer connection on the main actor, and the test's blocking client on
// the other end of a loopback socket.
class ViewerConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        actor_.start();
        tcp::acceptor acceptor(actor_.context(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        client_.connect(acceptor.local_endpoint());
        tcp::socket accepted(actor_.context());
        acceptor.accept(accepted);
        connection_ = ViewerConnection::create(std::move(accepted));
    }
    void TearDown() override {
        actor_.call([&] {
            connection_->cancel();
            connection_.reset();
        });
        actor_.stop();
    }

    void write(const Bytes& bytes) { boost::asio::write(client_, boost::asio::buffer(bytes)); }
    Bytes readExactly(std::size_t count) {
        Bytes bytes(count);
        boost::asio::read(client_, boost::asio::buffer(bytes));
        return bytes;
    }
    // Whether the client sees the end of the stream (after any bytes left).
    bool clientSeesEnd() {
        std::array<std::uint8_t, 4096> scratch;
        boost::system::error_code error;
        while (!error) client_.read_some(boost::asio::buffer(scratch), error);
        return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
    }

    // Reads, and tells `ended` how reading ended.
    void startReading(std::promise<std::optional<std::string>>& ended) {
        actor_.call([&] {
            IMediaViewerConnection::Handlers handlers;
            handlers.owner = this;
            handlers.readEnded = [&](const std::optional<std::string>& error) { ended.set_value(error); };
            connection_->setHandlers(handlers);
            connection_->start();
        });
    }

    static Bytes message(const std::string& type) {
        return AmbervaleFraming::frame(R"({"type":")" + type + R"(","x":0,"y":0})");
    }

    MainActor actor_;
    boost::asio::io_context clientContext_;
    tcp::socket client_{clientContext_};
    std::shared_ptr<ViewerConnection> connection_;
};

TEST_F(ViewerConnectionTest, EachMessageGoesToTheHandlersInstalledWhenItIsHandled) {
    std::vector<std::string> first, second;
    std::promise<void> done;
    actor_.call([&] {
        IMediaViewerConnection::Handlers moving;
        moving.owner = &first;
        moving.message = [&](const AmbervaleTouchEvent& m) {
            first.push_back(m.type);
            // The viewer moves: the engine it leaves lets go, the next one
            // takes over, while this batch is still being handed out.
            connection_->releaseHandlers(&first);
            IMediaViewerConnection::Handlers next;
            next.owner = &second;
            next.message = [&](const AmbervaleTouchEvent& later) {
                second.push_back(later.type);
                if (later.type == "tap") done.set_value();
            };
            connection_->setHandlers(next);
        };
        connection_->setHandlers(moving);
        connection_->start();
        connection_->start();
    });
    Bytes both = message("streamTarget");
    const Bytes more = message("streamHello");
    both.insert(both.end(), more.begin(), more.end());
    write(both);
    write(message("tap"));
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    actor_.call([] {});
    EXPECT_EQ(first, std::vector<std::string>{"streamTarget"});
    EXPECT_EQ(second, (std::vector<std::string>{"streamHello", "tap"}));
}

TEST_F(ViewerConnectionTest, AnOverlongMessageEndsReadingAndClosesTheConnection) {
    std::promise<std::optional<std::string>> ended;
    startReading(ended);
    write(Bytes{0x00, 0x20, 0x00, 0x00, 'x', 'y'});
    auto future = ended.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get(), "message of 2097152 bytes exceeds 1048576");
    EXPECT_TRUE(clientSeesEnd());
    EXPECT_EQ(actor_.call([&] { return connection_->state(); }), IMediaViewerConnection::State::cancelled);
}

TEST_F(ViewerConnectionTest, TheViewerClosingEndsReadingWithoutAnError) {
    std::promise<std::optional<std::string>> ended;
    startReading(ended);
    client_.shutdown(tcp::socket::shutdown_send);
    auto future = ended.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get(), std::nullopt);
}

TEST_F(ViewerConnectionTest, SendsAreFramedWholeAndInOrderEachWithItsCompletion) {
    std::vector<std::optional<std::string>> completions;
    std::promise<void> bothDone;
    auto record = [&](const std::optional<std::string>& error) {
        completions.push_back(error);
        if (completions.size() == 2) bothDone.set_value();
    };
    const Bytes large(300000, 0xAB);
    actor_.call([&] {
        connection_->send(std::make_shared<const Bytes>(bytesFrom("{}")), record);
        connection_->send(std::make_shared<const Bytes>(large), record);
    });
    EXPECT_EQ(readExactly(6), (Bytes{0, 0, 0, 2, '{', '}'}));
    EXPECT_EQ(readExactly(4), (Bytes{0x00, 0x04, 0x93, 0xE0}));
    EXPECT_EQ(readExactly(large.size()), large);
    ASSERT_EQ(bothDone.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(actor_.call([&] { return completions; }),
              (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

// A sender that sends its next frame from the last one's completion (one
// frame in flight per viewer) must get each frame on the wire once, whole.
TEST_F(ViewerConnectionTest, ASendFromACompletionStartsNoSecondWrite) {
    constexpr int kFrames = 12;
    const std::size_t size = 200000;
    std::promise<void> allDone;
    std::function<void(int)> sendFrom = [&](int index) {
        connection_->send(std::make_shared<const Bytes>(size, static_cast<std::uint8_t>(index)),
                          [&, index](const std::optional<std::string>& error) {
                              if (error || index + 1 == kFrames) {
                                  allDone.set_value();
                                  return;
                              }
                              sendFrom(index + 1);
                          });
    };
    actor_.call([&] { sendFrom(0); });
    for (int index = 0; index < kFrames; ++index) {
        ASSERT_EQ(readExactly(4), (Bytes{0x00, 0x03, 0x0D, 0x40})) << "frame " << index;
        ASSERT_EQ(readExactly(size), Bytes(size, static_cast<std::uint8_t>(index))) << "frame " << index;
    }
    ASSERT_EQ(allDone.get_future().wait_for(30s), std::future_status::ready);
}

TEST_F(ViewerConnectionTest, CancellingClosesAndIsReportedAfterwardsOnce) {
    std::promise<IMediaViewerConnection::State> reported;
    auto future = reported.get_future();
    int reports = 0;
    const bool reportedInside = actor_.call([&] {
        IMediaViewerConnection::Handlers handlers;
        handlers.owner = this;
        handlers.stateChanged = [&](IMediaViewerConnection::State state, const std::string&) {
            if (++reports == 1) reported.set_value(state);
        };
        connection_->setHandlers(handlers);
        connection_->start();
        connection_->cancel();
        connection_->cancel();
        return future.wait_for(0s) == std::future_status::ready;
    });
    EXPECT_FALSE(reportedInside);
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get(), IMediaViewerConnection::State::cancelled);
    EXPECT_TRUE(clientSeesEnd());
    EXPECT_EQ(actor_.call([&] { return reports; }), 1);
}

// Whose programs a viewer's input may start is the teammate its peer's proof
// names as it stands; where an owner's and a teammate's proofs share the peer
// the teammate's decides, and the host's own viewers have no gate and no
// teammate.
TEST_F(ViewerConnectionTest, TheTeammateIsTheOneTheProofOfItsPeerNamesNow) {
    ManualClock clock;
    auto proofs = std::make_shared<PeerProofs>(clock);
    const std::string peer = "203.0.113.7";
    EXPECT_EQ(actor_.call([&] { return connection_->teammate(); }), std::nullopt) << "no gate";
    actor_.call([&] { connection_->setGate(ViewerConnection::Gate{proofs, peer, peer, nullptr, nullptr}); });
    const auto owner = proofs->newHolder();
    proofs->prove(owner, peer, PeerProofs::Scope{});
    EXPECT_EQ(actor_.call([&] { return connection_->teammate(); }), std::nullopt) << "the owner's";
    const auto teammate = proofs->newHolder();
    proofs->prove(teammate, peer, PeerProofs::Scope{PeerProofs::Teammate{"alice", "member"}});
    EXPECT_EQ(actor_.call([&] { return connection_->teammate(); }), std::optional<std::string>("alice"));
    proofs->release(teammate);
    clock.advance(PeerProofs::kLingering);
    EXPECT_EQ(actor_.call([&] { return connection_->teammate(); }), std::nullopt) << "the teammate's proof is gone";
}

}  // namespace
}  // namespace velto
