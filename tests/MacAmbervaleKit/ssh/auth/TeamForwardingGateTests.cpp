#include "MacAmbervaleKit/ssh/auth/TeamForwardingGate.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "support/FakeTeamIsolation.hpp"
#include "support/TestSupport.hpp"

namespace velto::forwarding_gate_tests {
namespace {

using namespace std::chrono_literals;

const std::string kAlice = "aaaaaaaa-1111-2222-3333-444444444444";
const std::string kBob = "bbbbbbbb-1111-2222-3333-444444444444";
const std::string kNever = "cccccccc-1111-2222-3333-444444444444";
const std::string kUseTeamUser = "ticket required: use Team SSH user u_<id>";
const std::string kTicketRequired = "ticket required before files/shell";

class TeamForwardingGateTests : public ::testing::Test {
protected:
    TeamForwardingGateTests() {
        isolation->setArmed(true);
        // Alice's ticket expires 10 minutes after the clock's start.
        isolation->addTicket("ticket-alice", {kAlice, std::nullopt, clock.date() + 10min});
        isolation->addTicket("ticket-bob", {kBob, std::nullopt, clock.date() + 10min});
        isolation->refuseTicket("ticket-alice-expired", "ticket_expired");
    }

    TeamForwardingGate gate() { return TeamForwardingGate(isolation, clock); }

    test::TempDir tenants;
    ManualClock clock;
    std::shared_ptr<test::FakeTeamIsolation> isolation = std::make_shared<test::FakeTeamIsolation>(tenants.path());
};

// One connection each: who it logged in as, which tickets its channels
// carried, how much later it asks to forward, and the answer.
TEST_F(TeamForwardingGateTests, OnlyATeammateWithItsOwnUnexpiredTicketForwardsWhileArmed) {
    struct Case {
        const char* what;
        bool armed;
        std::optional<std::string> user;
        std::vector<std::string> tickets;
        std::chrono::seconds later;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases{
        {"disarmed: the owner as before", false, "velto", {}, 0s, std::nullopt},
        {"disarmed: a teammate's name without a ticket", false, "u_" + kAlice, {}, 0s, std::nullopt},
        {"the teammate with its ticket", true, "u_" + kAlice, {"ticket-alice"}, 0s, std::nullopt},
        {"the ticket 29 s after its expiry", true, "u_" + kAlice, {"ticket-alice"}, 10min + 29s, std::nullopt},
        {"the ticket 30 s after its expiry", true, "u_" + kAlice, {"ticket-alice"}, 10min + 30s, kTicketRequired},
        {"no ticket", true, "u_" + kAlice, {}, 0s, kTicketRequired},
        {"an expired ticket", true, "u_" + kAlice, {"ticket-alice-expired"}, 0s, "ticket_expired"},
        {"an unknown ticket", true, "u_" + kAlice, {"forged"}, 0s, "ticket_invalid"},
        {"another teammate's ticket", true, "u_" + kAlice, {"ticket-bob"}, 0s,
         "ticket subject does not match SSH user"},
        {"the latest ticket counts", true, "u_" + kAlice, {"ticket-alice", "ticket-alice-expired"}, 0s,
         "ticket_expired"},
        {"a never-admitted teammate", true, "u_" + kNever, {}, 0s, kTicketRequired},
        {"the owner's name with a teammate's ticket", true, "velto", {"ticket-alice"}, 0s, kUseTeamUser},
        {"no user", true, std::nullopt, {}, 0s, kUseTeamUser},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        isolation->setArmed(c.armed);
        ManualClock asked(clock.date() + c.later);
        TeamForwardingGate connection(isolation, asked);
        for (const auto& ticket : c.tickets) connection.ticketPresented(ticket);
        EXPECT_EQ(connection.refusal(c.user), c.refusal);
    }
}

// The pairing PIN logs anyone in as u_<id>: a ticket one connection
// presented counts for that connection alone.
TEST_F(TeamForwardingGateTests, ATicketBindsTheConnectionThatPresentedItOnly) {
    auto alice = gate();
    alice.ticketPresented("ticket-alice");
    ASSERT_EQ(alice.refusal("u_" + kAlice), std::nullopt);

    auto sameUser = gate();
    EXPECT_EQ(sameUser.refusal("u_" + kAlice), kTicketRequired);
    auto otherUser = gate();
    EXPECT_EQ(otherUser.refusal("u_" + kBob), kTicketRequired);
    otherUser.ticketPresented("ticket-alice");
    EXPECT_EQ(otherUser.refusal("u_" + kBob), "ticket subject does not match SSH user");
}

TEST_F(TeamForwardingGateTests, ATicketIsAdmittedOnceForEveryRequestOfTheConnection) {
    auto connection = gate();
    connection.ticketPresented("ticket-alice");
    for (int request = 0; request < 5; ++request) EXPECT_EQ(connection.refusal("u_" + kAlice), std::nullopt);
    EXPECT_EQ(isolation->admittedTickets(), std::vector<std::string>{"ticket-alice"});
}

}  // namespace
}  // namespace velto::forwarding_gate_tests
