#include "MacAmbervaleKit/core/PeerProofs.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velto {
namespace {

using namespace std::chrono_literals;
using Scope = PeerProofs::Scope;
using Teammate = PeerProofs::Teammate;

class PeerProofsTest : public ::testing::Test {
protected:
    PeerProofs::Holder proveFrom(const std::string& peer, Scope scope = {}) {
        const auto holder = proofs.newHolder();
        proofs.prove(holder, peer, std::move(scope));
        return holder;
    }

    ManualClock clock;
    PeerProofs proofs{clock};
};

TEST_F(PeerProofsTest, AProofHoldsWhileItsConnectionIsOpenAndSixtySecondsAfterItCloses) {
    EXPECT_FALSE(proofs.holds("192.168.1.20"));
    const auto holder = proveFrom("192.168.1.20");
    clock.advance(10min);
    EXPECT_TRUE(proofs.holds("192.168.1.20"));
    EXPECT_FALSE(proofs.holds("192.168.1.21"));

    proofs.release(holder);
    clock.advance(59s);
    EXPECT_TRUE(proofs.holds("192.168.1.20"));
    clock.advance(1s);
    EXPECT_FALSE(proofs.holds("192.168.1.20"));
}

TEST_F(PeerProofsTest, AReleaseCountsOnceAndAnotherOpenConnectionKeepsThePeerProven) {
    const auto first = proveFrom("10.0.0.7");
    const auto second = proveFrom("10.0.0.7");
    proofs.release(first);
    clock.advance(30s);
    // A second release does not restart the window.
    proofs.release(first);
    clock.advance(30s);
    EXPECT_TRUE(proofs.holds("10.0.0.7"));
    proofs.release(second);
    clock.advance(60s);
    EXPECT_FALSE(proofs.holds("10.0.0.7"));
    // Releasing a holder that never proved anything proves nothing.
    proofs.release(proofs.newHolder());
    EXPECT_FALSE(proofs.holds("10.0.0.7"));
}

TEST_F(PeerProofsTest, ExpiredProofsAreForgottenSoTheRecordStaysSmall) {
    for (int i = 0; i < 100; ++i) proofs.release(proveFrom("10.0.0." + std::to_string(i)));
    clock.advance(61s);
    proveFrom("10.0.1.1");
    EXPECT_EQ(proofs.proofCount(), 1u);
}

TEST_F(PeerProofsTest, ATeammatesProofCarriesTheTeammateAndTheNarrowestScopeOfAPeerDecides) {
    struct Case {
        std::vector<Scope> proven;
        bool desktop;
        std::optional<std::string> subject;
    };
    const Scope owner{};
    const Scope member{Teammate{"u-member", "member"}};
    const Scope admin{Teammate{"u-admin", "admin"}};
    const std::vector<Case> cases{
        {{owner}, true, std::nullopt},
        {{admin}, true, "u-admin"},
        {{member}, false, "u-member"},
        {{owner, member}, false, "u-member"},
        {{member, owner}, false, "u-member"},
        {{admin, member}, false, "u-member"},
        {{owner, admin}, true, "u-admin"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string peer = "10.1.0." + std::to_string(++n);
        for (const auto& scope : c.proven) proveFrom(peer, scope);
        const auto admitted = proofs.admission(peer);
        ASSERT_TRUE(admitted) << n;
        EXPECT_EQ(admitted->mayWatchDesktop(), c.desktop) << n;
        EXPECT_EQ(admitted->teammate ? std::optional(admitted->teammate->subject) : std::nullopt, c.subject) << n;
    }
}

TEST_F(PeerProofsTest, ATeammatesLingeringProofStillNarrowsButAnExpiredOneNoLonger) {
    proveFrom("10.2.0.1");
    proofs.release(proveFrom("10.2.0.1", Scope{Teammate{"u-member", std::nullopt}}));
    EXPECT_FALSE(proofs.admission("10.2.0.1")->mayWatchDesktop());
    clock.advance(60s);
    EXPECT_TRUE(proofs.admission("10.2.0.1")->mayWatchDesktop());
}

TEST_F(PeerProofsTest, LoopbackConnectionsTheHostNotedAreTheirOwnPeerAndOthersAreTheirAddress) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto connect = [&](const char* from) {
        boost::asio::ip::tcp::socket client(io);
        client.open(boost::asio::ip::tcp::v4());
        client.bind({boost::asio::ip::make_address(from), 0});
        return client;
    };
    auto relayed = connect("127.0.0.1");
    proofs.noteLocalEndpoint(relayed.local_endpoint().port(), PeerProofs::kRelayPeer);
    relayed.connect(acceptor.local_endpoint());
    auto relayedServerSide = acceptor.accept();
    EXPECT_EQ(proofs.peerOf(relayedServerSide.native_handle()), "relay");

    auto plain = connect("127.0.0.1");
    plain.connect(acceptor.local_endpoint());
    auto plainServerSide = acceptor.accept();
    EXPECT_EQ(proofs.peerOf(plainServerSide.native_handle()), "127.0.0.1");

    auto other = connect("127.0.0.2");
    other.connect(acceptor.local_endpoint());
    auto otherServerSide = acceptor.accept();
    EXPECT_EQ(proofs.peerOf(otherServerSide.native_handle()), "127.0.0.2");

    proofs.forgetLocalEndpoint(relayed.local_endpoint().port());
    EXPECT_EQ(proofs.peerOf(relayedServerSide.native_handle()), "127.0.0.1");
}

}  // namespace
}  // namespace velto
