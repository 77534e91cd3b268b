#include "MacAmbervaleKit/core/PeerProofs.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/FakeLocalPeers.hpp"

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

// Every loopback address is this computer: a local peer is its party as the
// kernel tells it (here this test's own process, the owner's), whatever
// address it comes from, unless the host noted the connection as its own.
TEST_F(PeerProofsTest, LoopbackConnectionsTheHostNotedAreTheirOwnPeerAndOthersTheirParty) {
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
    EXPECT_EQ(proofs.peerOf(plainServerSide.native_handle()), PeerProofs::kOwnerPeer);

    auto other = connect("127.0.0.2");
    other.connect(acceptor.local_endpoint());
    auto otherServerSide = acceptor.accept();
    EXPECT_EQ(proofs.peerOf(otherServerSide.native_handle()), PeerProofs::kOwnerPeer);

    proofs.forgetLocalEndpoint(relayed.local_endpoint().port());
    EXPECT_EQ(proofs.peerOf(relayedServerSide.native_handle()), PeerProofs::kOwnerPeer);
}

// The host's own connection for a teammate (an SSH forward to this computer)
// is that teammate's while its note lasts, whatever address it leaves from.
TEST_F(PeerProofsTest, ASocketTheHostNotedForATeammateIsTheTeammatesUntilTheNoteGoes) {
    const auto shared = std::make_shared<PeerProofs>(clock);
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    boost::asio::ip::tcp::socket forwarding(io);
    forwarding.open(boost::asio::ip::tcp::v4());
    forwarding.bind({boost::asio::ip::make_address("127.0.0.3"), 0});
    auto note = shared->noteLocalSocket(forwarding.native_handle(), PeerProofs::teammatePeer("mate"));
    forwarding.connect(acceptor.local_endpoint());
    auto forwarded = acceptor.accept();
    EXPECT_EQ(shared->peerOf(forwarded.native_handle()), "local:teammate:mate");
    note.reset();
    EXPECT_EQ(shared->peerOf(forwarded.native_handle()), PeerProofs::kOwnerPeer);
}

class PeerProofsPartyTest : public PeerProofsTest {
protected:
    PeerProofsPartyTest() {
        local->setParty("127.0.0.1", LocalParty{LocalParty::Kind::owner, {}, 1000});
        local->setParty("127.0.0.2", LocalParty{LocalParty::Kind::teammate, "mate", 1000});
        local->setParty("127.0.0.3", LocalParty{LocalParty::Kind::otherUser, {}, 1001});
        local->setParty("127.0.0.4", LocalParty{LocalParty::Kind::unknown, {}, 1000});
        local->setGone("127.0.0.5");
    }

    // The server's end of a new connection from `from`.
    boost::asio::ip::tcp::socket accepted(const char* from, std::shared_ptr<void>* note = nullptr,
                                          const std::string& notedFor = {}) {
        boost::asio::ip::tcp::socket client(io);
        client.open(boost::asio::ip::tcp::v4());
        client.bind({boost::asio::ip::make_address(from), 0});
        if (note) *note = shared->noteLocalSocket(client.native_handle(), notedFor);
        client.connect(acceptor.local_endpoint());
        clients.push_back(std::move(client));
        return acceptor.accept();
    }

    std::string peerFrom(const char* from) { return shared->peerOf(accepted(from).native_handle()); }

    std::shared_ptr<FakeLocalPeers> local = std::make_shared<FakeLocalPeers>();
    std::shared_ptr<PeerProofs> shared = std::make_shared<PeerProofs>(clock, PeerProofs::kLingering, local);
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    std::vector<boost::asio::ip::tcp::socket> clients;
};

TEST_F(PeerProofsPartyTest, ALocalPeerIsItsPartyAndAProofAdmitsOnlyThatParty) {
    const std::vector<std::pair<const char*, std::string>> cases{
        {"127.0.0.1", "local:owner"}, {"127.0.0.2", "local:teammate:mate"}, {"127.0.0.3", "local:uid:1001"}};
    for (const auto& [from, peer] : cases) EXPECT_EQ(peerFrom(from), peer) << from;
    // An address no party is given stands for another computer.
    EXPECT_EQ(peerFrom("127.0.0.9"), "127.0.0.9");

    shared->prove(shared->newHolder(), peerFrom("127.0.0.1"), {});
    EXPECT_TRUE(shared->holds(peerFrom("127.0.0.1")));
    EXPECT_FALSE(shared->holds(peerFrom("127.0.0.2")));
    EXPECT_FALSE(shared->holds(peerFrom("127.0.0.3")));
    shared->prove(shared->newHolder(), peerFrom("127.0.0.2"), Scope{Teammate{"mate", std::nullopt}});
    EXPECT_EQ(shared->admission(peerFrom("127.0.0.2"))->teammate->subject, "mate");
    EXPECT_TRUE(shared->admission(peerFrom("127.0.0.1"))->mayWatchDesktop());
}

TEST_F(PeerProofsPartyTest, APeerNobodyCanVouchForIsAPeerOfItsOwnThatNoProofAdmits) {
    for (const char* from : {"127.0.0.4", "127.0.0.5"}) {
        const std::string first = peerFrom(from);
        const std::string second = peerFrom(from);
        EXPECT_TRUE(first.starts_with("local:unknown:")) << first;
        EXPECT_NE(first, second);
        shared->prove(shared->newHolder(), first, {});
        EXPECT_FALSE(shared->holds(second)) << from;
        EXPECT_FALSE(shared->holds(peerFrom(from))) << from;
    }
}

}  // namespace
}  // namespace velto
