#include "MacAmbervaleKit/media/MediaViewerAdmission.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MacAmbervaleKit/core/MainActor.hpp"
#include "support/FakeLocalPeers.hpp"
#include "protocol/wire/AmbervaleFraming.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {
namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// The media port's door on the main actor, a ManualClock for its waits, and
// blocking clients from loopback addresses of the test's choosing. Those
// addresses stand for other computers, unless the test gives one a party of
// this computer (FakeLocalPeers).
class MediaViewerAdmissionTest : public ::testing::Test {
protected:
    void SetUp() override {
        actor_.start();
        acceptor_.emplace(actor_.context(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        actor_.call([&] {
            admission_ = std::make_shared<MediaViewerAdmission>(
                actor_.executor(), clock_, proofs_, [this](IMediaStreamEngine::Viewer viewer) {
                    viewer->start();
                    attached_.push_back(std::move(viewer));
                });
        });
    }
    void TearDown() override {
        actor_.call([&] {
            for (const auto& viewer : attached_) viewer->cancel();
            attached_.clear();
            admission_.reset();
            acceptor_.reset();
        });
        actor_.stop();
    }

    // A client from `from`, accepted and handed to the door.
    tcp::socket& connect(const char* from, std::optional<std::uint16_t>* port = nullptr) {
        auto& client = clients_.emplace_back(clientContext_);
        client.open(tcp::v4());
        client.bind(tcp::endpoint(boost::asio::ip::make_address(from), 0));
        if (port) {
            *port = client.local_endpoint().port();
            proofs_->noteLocalEndpoint(**port, PeerProofs::kBridgePeer);
        }
        client.connect(acceptor_->local_endpoint());
        actor_.call([&] { admission_->accept(acceptor_->accept()); });
        waitUntilJudged();
        return client;
    }

    // The door tells a connection's party on a thread of its own, then
    // decides on the main actor; a test looks once it has.
    void waitUntilJudged() {
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (actor_.call([&] { return admission_->judgingCount(); }) > 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "a connection was never judged";
            std::this_thread::yield();
        }
    }

    std::size_t attachedCount() {
        return actor_.call([&] { return attached_.size(); });
    }

    // The next message the client gets; none once the connection ends.
    static std::optional<std::string> receiveRaw(tcp::socket& client) {
        std::array<std::uint8_t, 4> header{};
        boost::system::error_code error;
        boost::asio::read(client, boost::asio::buffer(header), error);
        if (error) return std::nullopt;
        const std::uint32_t length = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                                     (std::uint32_t(header[2]) << 8) | header[3];
        std::string payload(length, '\0');
        boost::asio::read(client, boost::asio::buffer(payload), error);
        if (error) return std::nullopt;
        return payload;
    }
    // The next message as JSON; null once the connection ends.
    static Json receive(tcp::socket& client) {
        const auto payload = receiveRaw(client);
        return payload ? parseJSON(*payload) : Json(nullptr);
    }

    std::size_t waitingCount() {
        return actor_.call([&] { return admission_->waitingCount(); });
    }

    static void proveFor(PeerProofs& proofs, const std::string& peer) { proofs.prove(proofs.newHolder(), peer, {}); }

    MainActor actor_;
    ManualClock clock_;
    std::shared_ptr<FakeLocalPeers> local_ = std::make_shared<FakeLocalPeers>();
    std::shared_ptr<PeerProofs> proofs_ = std::make_shared<PeerProofs>(clock_, PeerProofs::kLingering, local_);
    std::optional<tcp::acceptor> acceptor_;
    std::shared_ptr<MediaViewerAdmission> admission_;
    std::vector<IMediaStreamEngine::Viewer> attached_;
    boost::asio::io_context clientContext_;
    std::deque<tcp::socket> clients_;
};

TEST_F(MediaViewerAdmissionTest, AViewerWithoutProofIsRefusedAsUnauthenticatedTenSecondsAfterItConnected) {
    auto& stranger = connect("127.0.0.2");
    ASSERT_TRUE(clock_.waitForSleepers(1));
    clock_.advance(9s);
    EXPECT_EQ(attachedCount(), 0u);
    clock_.advance(1s);
    const Json refusal = receive(stranger);
    EXPECT_EQ(refusal["type"], "streamError");
    EXPECT_EQ(refusal["code"], "unauthenticated");
    EXPECT_TRUE(receive(stranger).is_null()) << "the connection closes after the refusal";
    EXPECT_EQ(attachedCount(), 0u);
}

TEST_F(MediaViewerAdmissionTest, AShortenedProofWaitRefusesTheViewerWhenItEnds) {
    proofs_->setProofWait(3s);
    auto& stranger = connect("127.0.0.2");
    ASSERT_TRUE(clock_.waitForSleepers(1));
    clock_.advance(2s);
    EXPECT_EQ(waitingCount(), 1u) << "still waiting before the wait ends";
    clock_.advance(1s);
    EXPECT_EQ(receive(stranger)["code"], "unauthenticated");
    EXPECT_EQ(waitingCount(), 0u);
    EXPECT_EQ(attachedCount(), 0u);
}

TEST_F(MediaViewerAdmissionTest, AViewerThatConnectedBeforeItsAddressProvedItselfIsAdmittedOnceItHas) {
    connect("127.0.0.2");
    ASSERT_TRUE(clock_.waitForSleepers(1));
    clock_.advance(5s);
    proveFor(*proofs_, "127.0.0.2");
    clock_.advance(MediaViewerAdmission::kProofPoll);
    EXPECT_EQ(attachedCount(), 1u);
    EXPECT_EQ(waitingCount(), 0u);
}

TEST_F(MediaViewerAdmissionTest, AProvenAddressAndTheBridgesOwnViewersAreServedAtOnce) {
    proveFor(*proofs_, "127.0.0.3");
    connect("127.0.0.3");
    std::optional<std::uint16_t> bridgePort;
    connect("127.0.0.1", &bridgePort);
    EXPECT_EQ(attachedCount(), 2u);
    actor_.call([&] {
        EXPECT_EQ(attached_[0]->peer(), "127.0.0.3");
        EXPECT_EQ(attached_[1]->peer(), "") << "the bridge's viewers have no peer and no per-address ceiling";
    });
}

TEST_F(MediaViewerAdmissionTest, AServedViewerWhoseProofRanOutGetsTheRefusalInsteadOfItsNextMessage) {
    const auto holder = proofs_->newHolder();
    proofs_->prove(holder, "127.0.0.4", {});
    auto& viewer = connect("127.0.0.4");
    ASSERT_EQ(attachedCount(), 1u);
    const auto frame = std::make_shared<const Bytes>(bytesFrom("\xFF\xD8 frame"));
    actor_.call([&] { attached_[0]->send(frame, {}); });
    EXPECT_EQ(receiveRaw(viewer), "\xFF\xD8 frame");
    proofs_->release(holder);
    clock_.advance(PeerProofs::kLingering);
    actor_.call([&] { attached_[0]->send(frame, {}); });
    const Json refusal = receive(viewer);
    EXPECT_EQ(refusal["code"], "unauthenticated");
    EXPECT_TRUE(receive(viewer).is_null());
}

TEST_F(MediaViewerAdmissionTest, OneAddressWaitsWithAFewConnectionsAndTheRestAreRefusedAtOnce) {
    for (std::size_t n = 0; n < MediaViewerAdmission::kWaitingPerPeer; ++n) connect("127.0.0.5");
    auto& beyond = connect("127.0.0.5");
    EXPECT_EQ(receive(beyond)["code"], "unauthenticated");
    EXPECT_EQ(waitingCount(), MediaViewerAdmission::kWaitingPerPeer);
}

// 127.0.0.1 is every process of this computer: the owner's proof admits the
// owner's viewers only, not a teammate sandbox's from the same address.
TEST_F(MediaViewerAdmissionTest, OnThisComputerAProofAdmitsOnlyItsOwnParty) {
    local_->setParty("127.0.0.6", LocalParty{LocalParty::Kind::owner, {}, 1000});
    local_->setParty("127.0.0.7", LocalParty{LocalParty::Kind::teammate, "mate", 1000});
    proveFor(*proofs_, PeerProofs::kOwnerPeer);
    auto& sandboxed = connect("127.0.0.7");
    connect("127.0.0.6");
    EXPECT_EQ(attachedCount(), 1u);
    actor_.call([&] {
        EXPECT_EQ(attached_[0]->peer(), "local:owner");
        EXPECT_EQ(attached_[0]->shareKey(), "local:owner from 127.0.0.6");
    });
    ASSERT_TRUE(clock_.waitForSleepers(1));
    clock_.advance(PeerProofs::kProofWait);
    EXPECT_EQ(receive(sandboxed)["code"], "unauthenticated");
    EXPECT_TRUE(receive(sandboxed).is_null());
    EXPECT_EQ(attachedCount(), 1u);
}

}  // namespace
}  // namespace velto
