#include "MacAmbervaleKit/agent/AmbervaleAgentGates.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AgentTestSupport.hpp"
#include "support/FakeTeamIsolation.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "protocol/wire/Error.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

constexpr AmbervaleAgentConnectionID kConnection = 7;
constexpr AmbervaleAgentConnectionID kOtherConnection = 8;
const std::string kGatesPIN = "482913";
const std::string kMember = "11111111-2222-3333-4444-555555555555";
const std::string kGatesAdmin = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

using namespace std::chrono_literals;

// The log's lines that hold `needle`, from it to the end of the line.
std::vector<std::string> linesFrom(const std::string& log, const std::string& needle) {
    std::vector<std::string> lines;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
        lines.push_back(log.substr(at, log.find('\n', at) - at));
    }
    return lines;
}

struct Refusal {
    std::int64_t code = 0;
    std::string message;
};

class AmbervaleAgentGatesTests : public ::testing::Test {
protected:
    AmbervaleAgentGatesTests() {
        AmbervaleFileLogger::setLogsFolderForTesting(logs.path());
        isolation->addTicket("t-member", {kMember, "member"});
        isolation->addTicket("t-admin", {kGatesAdmin, "admin"});
        isolation->addTicket("t-owner", {kGatesAdmin, "owner"});
        isolation->addTicket("t-capital", {kGatesAdmin, "Owner"});
        isolation->addTicket("t-norole", {kMember, std::nullopt});
        isolation->refuseTicket("t-expired", "ticket_expired");
        gates.setVerifyPairingPIN([](const std::string& candidate) { return candidate == kGatesPIN; });
        gates.setClock(clock);
    }

    static AmbervaleRPCRequest request(const std::string& method, std::optional<std::string> pin = std::nullopt,
                                       std::optional<AmbervaleJSON::Object> params = std::nullopt) {
        return AmbervaleRPCRequest("r1", method, std::move(params), std::move(pin));
    }

    // The refusal of running every gate for one request, and making the
    // teammate's launch they name, or none when it passes.
    std::optional<Refusal> refusal(const AmbervaleRPCRequest& r, AmbervaleAgentConnectionID connection = kConnection) {
        try {
            const auto method = AmbervaleAgentGates::lookUp(r.method);
            if (method == AmbervaleRPCMethod::sessionHello) {
                gates.sessionHello(r, connection);
            } else if (const auto admission = gates.admit(method, r, connection); admission.teammate) {
                admission.teammate->make();
            }
            return std::nullopt;
        } catch (const Error& error) {
            return Refusal{error.code(), error.message()};
        }
    }

    std::string refusalText(const AmbervaleRPCRequest& r, AmbervaleAgentConnectionID connection = kConnection) {
        auto refused = refusal(r, connection);
        return refused ? refused->message : "passed";
    }

    void hello(const std::string& ticket, AmbervaleAgentConnectionID connection = kConnection) {
        gates.sessionHello(request("session.hello", std::nullopt, AmbervaleJSON::Object{{"ticket", ticket}}),
                           connection);
    }

    test::TempDir logs;
    ManualClock clock;
    std::shared_ptr<test::FakeTeamIsolation> isolation = std::make_shared<test::FakeTeamIsolation>();
    AmbervaleAgentGates gates{isolation};
};

const std::string kGatesCredentialText(AmbervaleLanAuth::credentialRequiredMessage);

TEST_F(AmbervaleAgentGatesTests, AnUnknownMethodIsRefusedBeforeAnyOtherGate) {
    isolation->setArmed(true);
    auto refused = refusal(request("simulators.List", kGatesPIN));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, -32601);
    EXPECT_EQ(refused->message, "Unknown method simulators.List");
}

TEST_F(AmbervaleAgentGatesTests, WithoutIsolationTheLanCredentialDecides) {
    struct Case {
        std::string method;
        std::optional<std::string> pin;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"ping", std::nullopt, "passed"},
        {"simulators.list", std::nullopt, "passed"},
        {"signing.status", std::nullopt, "passed"},
        {"simulators.boot", kGatesPIN, "passed"},
        {"simulators.boot", "000000", kGatesCredentialText},
        {"simulators.boot", "", kGatesCredentialText},
        {"simulators.boot", std::nullopt, kGatesCredentialText},
        {"scripts.exec", kGatesPIN + " ", kGatesCredentialText},
        {"signing.remove", std::nullopt, kGatesCredentialText},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusalText(request(c.method, c.pin)), c.expected) << c.method << " pin=" << c.pin.value_or("<none>");
    }
    auto refused = refusal(request("simulators.boot"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 401);
}

TEST_F(AmbervaleAgentGatesTests, WithoutAPINCheckNoPINVerifies) {
    AmbervaleAgentGates unchecked(isolation);
    EXPECT_THROW(unchecked.admit(AmbervaleRPCMethod::simulatorsBoot, request("simulators.boot", kGatesPIN), kConnection),
                 Error);
    EXPECT_NO_THROW(unchecked.admit(AmbervaleRPCMethod::streamInfo, request("stream.info"), kConnection));
}

TEST_F(AmbervaleAgentGatesTests, CredentialDecisionsAreLoggedWithoutThePIN) {
    // A second apart: denials within one are counted, not written.
    refusal(request("simulators.boot"));
    clock.advance(1s);
    refusal(request("simulators.boot", "999999"));
    clock.advance(1s);
    refusal(request("simulators.boot", ""));
    refusal(request("apps.install", kGatesPIN));
    refusal(request("apps.install", kGatesPIN));
    refusal(request("simulators.list", kGatesPIN));  // open: nothing to log
    const std::string log = test::flushedLog();

    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("[auth] lan_credential_denied method=simulators.boot pinPresent=false\n"), 2u);
    EXPECT_EQ(count("[auth] lan_credential_denied method=simulators.boot pinPresent=true\n"), 1u);
    EXPECT_EQ(count("[auth] lan_pin_ok method=apps.install\n"), 2u);
    EXPECT_EQ(count("simulators.list"), 0u);
    EXPECT_EQ(log.find(kGatesPIN), std::string::npos);
    EXPECT_EQ(log.find("999999"), std::string::npos);
}

TEST_F(AmbervaleAgentGatesTests, WrongPINsFromOneAddressWriteOneDenialASecondAndTheCountWithTheNext) {
    // Each request its own connection, as a client may open them; the
    // address is what the lines are paced by.
    gates.setPinAttemptLimiter(std::make_shared<PinAttemptLimiter>(clock, PinAttemptLimiter::Settings{}));
    AmbervaleAgentConnectionID next = 100;
    auto wrongPIN = [&](const std::string& source) {
        const AmbervaleAgentConnectionID connection = next++;
        gates.noteSource(connection, source);
        auto refused = refusal(request("simulators.boot", "000000"), connection);
        gates.forget(connection);
        return refused.has_value();
    };
    const std::string denial = "[auth] lan_credential_denied method=simulators.boot pinPresent=true";
    for (int n = 0; n < 500; ++n) ASSERT_TRUE(wrongPIN("192.0.2.7"));
    EXPECT_TRUE(wrongPIN("192.0.2.8"));
    // Requests without a PIN are paced apart, so they cannot hide a wrong
    // PIN's line behind their own.
    gates.noteSource(next, "192.0.2.7");
    EXPECT_TRUE(refusal(request("simulators.boot"), next++));
    EXPECT_EQ(linesFrom(test::flushedLog(), "lan_credential_denied method=simulators.boot pinPresent=false").size(), 1u);
    clock.advance(999ms);
    EXPECT_TRUE(wrongPIN("192.0.2.7"));
    EXPECT_EQ(linesFrom(test::flushedLog(), denial), (std::vector<std::string>{denial, denial}));

    clock.advance(1ms);
    EXPECT_TRUE(wrongPIN("192.0.2.7"));
    clock.advance(1s);
    EXPECT_TRUE(wrongPIN("192.0.2.7"));
    EXPECT_EQ(linesFrom(test::flushedLog(), denial),
              (std::vector<std::string>{denial, denial, denial + " (500 more since the last line)", denial}));
}

// With the log's share for clients without proof spent (by others, perhaps
// to hide their guesses), the first checked wrong PIN of an address's burst
// is still written; what the limiter refuses unheard, and requests without
// a PIN, need room like any other line.
TEST_F(AmbervaleAgentGatesTests, ACheckedWrongPINIsWrittenWithTheHostWideBudgetSpent) {
    auto budget = std::make_shared<UnprovenLogBudget>(clock, UnprovenLogBudget::Settings{20, 1});
    ASSERT_TRUE(budget->admit());  // spent
    gates.setDenialLog(std::make_shared<LogThrottle>(1s, 4096, budget));
    PinAttemptLimiter::Settings limits;
    limits.firstPause = 1min;
    gates.setPinAttemptLimiter(std::make_shared<PinAttemptLimiter>(clock, limits));
    const std::string checked = "lan_credential_denied method=simulators.boot pinPresent=true";
    const std::string noPIN = "lan_credential_denied method=simulators.boot pinPresent=false";

    gates.noteSource(kConnection, "192.0.2.7");
    EXPECT_TRUE(refusal(request("simulators.boot")));
    EXPECT_TRUE(refusal(request("simulators.boot", "000000")));
    EXPECT_EQ(linesFrom(test::flushedLog(), checked), (std::vector<std::string>{checked + " (1 held back host-wide)"}));
    EXPECT_TRUE(linesFrom(test::flushedLog(), noPIN).empty());

    // Five wrong PINs pause the address for a minute: its next PIN, a second
    // later, is refused unheard and held back with the budget spent again.
    for (int n = 0; n < 4; ++n) refusal(request("simulators.boot", "000000"));
    clock.advance(1s);
    ASSERT_TRUE(budget->admit());
    EXPECT_TRUE(refusal(request("simulators.boot", kGatesPIN)));
    EXPECT_EQ(linesFrom(test::flushedLog(), checked).size(), 1u);
}

TEST_F(AmbervaleAgentGatesTests, AConnectionIsProvenByTheRightPINOrATicketUntilItIsForgotten) {
    EXPECT_FALSE(gates.proven(kConnection));
    refusal(request("ping"));
    refusal(request("ping", "999999"));
    refusal(request("simulators.boot", "999999"));
    EXPECT_FALSE(gates.proven(kConnection)) << "no PIN or a wrong one proves nothing";
    refusal(request("ping", kGatesPIN));
    EXPECT_TRUE(gates.proven(kConnection)) << "the right PIN on an open method";
    refusal(request("ping"));
    EXPECT_TRUE(gates.proven(kConnection)) << "later requests of the connection need not repeat it";
    gates.forget(kConnection);
    EXPECT_FALSE(gates.proven(kConnection));

    constexpr AmbervaleAgentConnectionID kOther = kConnection + 1;
    EXPECT_EQ(refusalText(request("simulators.boot", kGatesPIN), kOther), "passed");
    EXPECT_TRUE(gates.proven(kOther)) << "the right PIN on a method that needs it";

    constexpr AmbervaleAgentConnectionID kTeammate = kConnection + 2;
    isolation->setArmed(true);
    refusal(request("ping"), kTeammate);
    EXPECT_FALSE(gates.proven(kTeammate));
    hello("t-member", kTeammate);
    EXPECT_TRUE(gates.proven(kTeammate)) << "an admitted ticket";
}

TEST_F(AmbervaleAgentGatesTests, UnderIsolationOnlyPingRunsWithoutATicket) {
    isolation->setArmed(true);
    EXPECT_EQ(refusalText(request("ping")), "passed");
    auto refused = refusal(request("simulators.list", kGatesPIN));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 401);
    EXPECT_EQ(refused->message, "session.hello ticket required");
    EXPECT_EQ(refusalText(request("ambervale.info")), "session.hello ticket required");
}

TEST_F(AmbervaleAgentGatesTests, UnderIsolationTheRoleDecidesScopedMethods) {
    isolation->setArmed(true);
    struct Case {
        std::string ticket;
        std::string method;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"t-member", "scripts.list", "scope_denied"},
        {"t-member", "mcp.call", "scope_denied"},
        {"t-member", "scripts.exec", "passed"},
        {"t-member", "simulators.boot", "passed"},
        {"t-member", "stream.info", "passed"},
        {"t-norole", "skills.content", "scope_denied"},
        {"t-capital", "mac.apps.list", "scope_denied"},
        {"t-admin", "mac.apps.focus", "passed"},
        {"t-owner", "skills.save", "passed"},
    };
    for (const auto& c : cases) {
        hello(c.ticket);
        EXPECT_EQ(refusalText(request(c.method)), c.expected) << c.ticket << " " << c.method;
    }
    hello("t-member");
    auto refused = refusal(request("scripts.save"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 403);
}

// The owner's MCP servers, scripts and automations run as the owner with the
// owner's secrets: no teammate reaches them, an admin or owner by role
// neither, and the refusal says why after the word a client knows.
TEST_F(AmbervaleAgentGatesTests, NoTeammateReachesTheOwnersOwnToolsAndTheRefusalSaysWhy) {
    isolation->setArmed(true);
    const std::string servers =
        "scope_denied: the owner's MCP servers run as the owner, outside any sandbox, with the owner's secrets";
    const std::string automations = "scope_denied: automations launch and drive the owner's apps as the owner";
    struct Case {
        std::string ticket;
        std::string method;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"t-admin", "mcp.call", servers},
        {"t-owner", "mcp.tools", servers},
        {"t-admin", "mcp.save", "scope_denied: the owner's MCP servers are the owner's to change"},
        {"t-admin", "mcp.delete", "scope_denied: the owner's MCP servers are the owner's to change"},
        {"t-owner", "automations.run", automations},
        {"t-admin", "automations.save", "scope_denied: the owner's automations are the owner's to change"},
        {"t-admin", "scripts.purge",
         "scope_denied: the owner's stored scripts are the owner's to change; scripts.exec runs a teammate's own in "
         "its sandbox"},
        {"t-admin", "scripts.run",
         "scope_denied: the owner's stored scripts run with the owner's arguments; scripts.exec runs a teammate's "
         "own in its sandbox"},
        // A member meets the role gate first, in its own words.
        {"t-member", "mcp.call", "scope_denied"},
        // What an admin may still do.
        {"t-admin", "mcp.list", "passed"},
        {"t-admin", "scripts.list", "passed"},
        {"t-admin", "automations.list", "passed"},
        {"t-admin", "skills.content", "passed"},
        {"t-admin", "mac.apps.launch", "scope_denied: apps start on the owner's desktop as the owner; a teammate's programs run only in its sandbox"},
        {"t-admin", "mac.apps.focus", "passed"},
        {"t-admin", "scripts.exec", "passed"},
        {"t-admin", "ports.kill", "passed"},
    };
    for (const auto& c : cases) {
        hello(c.ticket);
        EXPECT_EQ(refusalText(request(c.method)), c.expected) << c.ticket << " " << c.method;
    }
    hello("t-admin");
    auto refused = refusal(request("mcp.call"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 403);

    // The claims speak for the teammate after isolation is off, too; the
    // owner with the PIN is served.
    isolation->setArmed(false);
    EXPECT_EQ(refusalText(request("mcp.call", kGatesPIN)), servers);
    EXPECT_EQ(refusalText(request("mcp.call", kGatesPIN), kOtherConnection), "passed");
    EXPECT_EQ(refusalText(request("mcp.call"), kOtherConnection), kGatesCredentialText);
}

TEST_F(AmbervaleAgentGatesTests, OnlyAConnectionWithThePINAndNoTicketSpeaksForTheOwner) {
    EXPECT_FALSE(gates.callerOf(kConnection).speaksForOwner());
    refusal(request("mcp.list"));
    EXPECT_FALSE(gates.callerOf(kConnection).speaksForOwner()) << "an open method without the PIN";
    refusal(request("mcp.list", "000000"));
    EXPECT_FALSE(gates.callerOf(kConnection).speaksForOwner()) << "a wrong PIN";
    refusal(request("mcp.list", kGatesPIN));
    EXPECT_TRUE(gates.callerOf(kConnection).speaksForOwner());
    EXPECT_TRUE(gates.callerOf(kConnection).mayWatchDesktop());

    isolation->setArmed(true);
    hello("t-admin", kOtherConnection);
    EXPECT_FALSE(gates.callerOf(kOtherConnection).speaksForOwner()) << "an admin is a teammate";
    EXPECT_TRUE(gates.callerOf(kOtherConnection).mayWatchDesktop());
    hello("t-member", kOtherConnection);
    EXPECT_FALSE(gates.callerOf(kOtherConnection).mayWatchDesktop());
    hello("t-norole", kOtherConnection);
    EXPECT_FALSE(gates.callerOf(kOtherConnection).mayWatchDesktop());
    hello("t-capital", kOtherConnection);
    EXPECT_FALSE(gates.callerOf(kOtherConnection).mayWatchDesktop()) << "Owner is not owner";
}

TEST_F(AmbervaleAgentGatesTests, HelloWhileArmedAdmitsTheTicketForThatConnectionOnly) {
    isolation->setArmed(true);
    auto answer = gates.sessionHello(
        request("session.hello", std::nullopt, AmbervaleJSON::Object{{"ticket", "t-member"}}), kConnection);
    EXPECT_EQ(answer, AmbervaleJSON(AmbervaleJSON::Object{{"ok", true}, {"isolation", true}, {"user_id", kMember}}));
    EXPECT_EQ(refusalText(request("simulators.list")), "passed");
    EXPECT_EQ(refusalText(request("simulators.list"), kOtherConnection), "session.hello ticket required");
}

TEST_F(AmbervaleAgentGatesTests, HelloWhileArmedNeedsAStringTicket) {
    isolation->setArmed(true);
    const std::vector<std::optional<AmbervaleJSON::Object>> params{
        std::nullopt, AmbervaleJSON::Object{}, AmbervaleJSON::Object{{"ticket", ""}},
        AmbervaleJSON::Object{{"ticket", 42}}, AmbervaleJSON::Object{{"ticket", AmbervaleJSON::null()}}};
    for (const auto& p : params) {
        auto refused = refusal(request("session.hello", std::nullopt, p));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->code, 401);
        EXPECT_EQ(refused->message, "ticket required");
    }
    EXPECT_TRUE(isolation->admittedTickets().empty());
}

TEST_F(AmbervaleAgentGatesTests, AFailedHelloPassesTheAdmissionErrorOnAndKeepsEarlierClaims) {
    isolation->setArmed(true);
    hello("t-admin");
    for (const auto& [ticket, text] : std::vector<std::pair<std::string, std::string>>{
             {"forged", "ticket_invalid"}, {"t-expired", "ticket_expired"}}) {
        EXPECT_EQ(refusalText(request("session.hello", std::nullopt, AmbervaleJSON::Object{{"ticket", ticket}})),
                  text);
    }
    ASSERT_TRUE(gates.claims(kConnection));
    EXPECT_EQ(gates.claims(kConnection)->subject, kGatesAdmin);
    EXPECT_EQ(refusalText(request("scripts.list")), "passed");
}

TEST_F(AmbervaleAgentGatesTests, ALaterHelloReplacesTheClaims) {
    isolation->setArmed(true);
    hello("t-admin");
    hello("t-member");
    EXPECT_EQ(gates.claims(kConnection)->subject, kMember);
    EXPECT_EQ(refusalText(request("scripts.list")), "scope_denied");
}

TEST_F(AmbervaleAgentGatesTests, HelloWithoutIsolationNeitherReadsNorKeepsTheTicket) {
    auto answer = gates.sessionHello(
        request("session.hello", std::nullopt, AmbervaleJSON::Object{{"ticket", "t-admin"}}), kConnection);
    EXPECT_EQ(answer, AmbervaleJSON(AmbervaleJSON::Object{{"ok", true}, {"isolation", false}}));
    EXPECT_TRUE(isolation->admittedTickets().empty());
    EXPECT_FALSE(gates.claims(kConnection));
    EXPECT_EQ(refusalText(request("simulators.boot")), kGatesCredentialText);
}

TEST_F(AmbervaleAgentGatesTests, ClaimsOutliveIsolationUntilTheConnectionIsForgotten) {
    isolation->setArmed(true);
    hello("t-member");
    isolation->setArmed(false);
    EXPECT_EQ(refusalText(request("simulators.boot")), "passed");
    EXPECT_EQ(test::flushedLog().find("lan_pin_ok"), std::string::npos);
    gates.forget(kConnection);
    EXPECT_EQ(refusalText(request("simulators.boot")), kGatesCredentialText);
}

TEST_F(AmbervaleAgentGatesTests, AProgramMethodOfATeammateCarriesItsLaunchAndEnvironment) {
    isolation->setArmed(true);
    hello("t-member");
    auto admission = gates.admit(AmbervaleRPCMethod::simulatorsList, request("simulators.list"), kConnection);
    ASSERT_TRUE(admission.teammate);
    EXPECT_EQ(admission.teammate->userID, kMember);
    const auto launch = admission.teammate->make();
    EXPECT_EQ(launch->userID, kMember);
    EXPECT_EQ(launch->environment.at("VELTO_TENANT_ID"), kMember);
    EXPECT_EQ(launch->environment.at("USER"), "u_" + kMember);
    EXPECT_EQ(launch->workingDirectory, launch->environment.at("VELTO_PROJECTS_ROOT"));
}

// The gates decide who may start on the loop that serves every connection;
// making the launch (folders, environment, signing) is left to the party's
// worker, however long it takes, and runs once per request.
TEST_F(AmbervaleAgentGatesTests, AdmittingATeammatesStartNamesItsLaunchWithoutMakingIt) {
    isolation->setArmed(true);
    hello("t-member");
    std::vector<std::string> prepared;
    gates.setPrepareTeammate([&](const std::string& userID) {
        prepared.push_back(userID);
        return TeammateLaunch{userID, {}, "/", {}};
    });
    const auto admission = gates.admit(AmbervaleRPCMethod::scriptsExec, request("scripts.exec"), kConnection);
    ASSERT_TRUE(admission.teammate);
    EXPECT_TRUE(prepared.empty()) << "the gates made the launch themselves";
    gates.forget(kConnection);
    EXPECT_EQ(admission.teammate->make()->userID, kMember) << "the launch needs nothing the loop may change";
    EXPECT_EQ(prepared, std::vector<std::string>{kMember});
}

// Every method that starts a program, for a teammate whose environment
// cannot be made: refused with the cause, never run in the host's own.
TEST_F(AmbervaleAgentGatesTests, ATeammateWhoseEnvironmentCannotBeMadeIsRefusedNotRunAsTheHost) {
    isolation->setArmed(true);
    hello("t-admin");
    isolation->setEnvironmentFails(true);
    for (const AmbervaleRPCMethod method : AmbervaleAgentGates::programMethods) {
        const std::string name(rawValue(method));
        const auto refused = refusal(request(name));
        ASSERT_TRUE(refused) << name << " ran without the teammate's environment";
        EXPECT_EQ(refused->code, 403) << name;
        EXPECT_EQ(refused->message, "scope_denied: the teammate's environment cannot be made here: could not make the "
                                    "teammate's folders")
            << name;
    }
    EXPECT_EQ(refusalText(request("stream.info")), "passed") << "a method that starts nothing needs no environment";
}

TEST_F(AmbervaleAgentGatesTests, OnlyProgramMethodsOfATeammateCarryALaunch) {
    isolation->setArmed(true);
    hello("t-admin");
    for (const auto method : {AmbervaleRPCMethod::ping, AmbervaleRPCMethod::streamInfo,
                              AmbervaleRPCMethod::macWindowsList, AmbervaleRPCMethod::signingStatus}) {
        const auto admission = gates.admit(method, request(std::string(rawValue(method))), kConnection);
        EXPECT_FALSE(admission.teammate) << rawValue(method);
    }
}

// Claims outlive isolation, and with them the confinement: a teammate's
// connection never becomes the owner's by isolation being switched off.
TEST_F(AmbervaleAgentGatesTests, ATeammateStaysConfinedOnceIsolationIsOff) {
    isolation->setArmed(true);
    hello("t-member");
    isolation->setArmed(false);
    const auto admission = gates.admit(AmbervaleRPCMethod::scriptsExec, request("scripts.exec"), kConnection);
    ASSERT_TRUE(admission.teammate);
    EXPECT_EQ(admission.teammate->userID, kMember);
    isolation->setEnvironmentFails(true);
    EXPECT_EQ(refusal(request("simulators.boot"))->code, 403);
}

TEST_F(AmbervaleAgentGatesTests, TheOwnersProgramsRunInTheHostsOwnEnvironment) {
    const auto admission =
        gates.admit(AmbervaleRPCMethod::simulatorsBoot, request("simulators.boot", kGatesPIN), kConnection);
    EXPECT_FALSE(admission.teammate);
}

TEST_F(AmbervaleAgentGatesTests, TheTeammatesLaunchConfinesItsRequestsWithItsEnvironment) {
    isolation->setArmed(true);
    hello("t-member");
    std::vector<std::string> seenArgv;
    std::filesystem::path seenFolder;
    gates.setPrepareTeammate([&](const std::string& userID) {
        TeammateLaunch launch{userID, {{"HOME", "/tenant"}}, "/tenant/Projects", {}};
        launch.confine = [&, userID](const std::vector<std::string>& argv, const TeammateLaunch::Environment& env,
                                     const std::filesystem::path& folder) {
            seenArgv = argv;
            seenFolder = folder;
            std::vector<std::string> relay{"relay", "--teammate", userID};
            relay.insert(relay.end(), argv.begin(), argv.end());
            return TeammateSandbox::ConfinedCommand{relay, {{"CARRIED_HOME", env.at("HOME")}}};
        };
        return launch;
    });
    const auto admission = gates.admit(AmbervaleRPCMethod::appsLaunch, request("apps.launch"), kConnection);
    ASSERT_TRUE(admission.teammate);
    const ProcessRequest confined = admission.teammate->make()->confined(
        ProcessRequest{.argv = {"xcrun", "simctl", "list"}, .environment = std::map<std::string, std::string>{
                                                                {"HOME", "/root"}, {"SECRET", "host"}}});
    EXPECT_EQ(confined.argv, (std::vector<std::string>{"relay", "--teammate", kMember, "xcrun", "simctl", "list"}));
    EXPECT_EQ(confined.environment, (std::map<std::string, std::string>{{"CARRIED_HOME", "/tenant"}}))
        << "the request's own environment is not used";
    EXPECT_EQ(seenFolder, "/tenant/Projects");
    EXPECT_FALSE(confined.workingDirectory);

    gates.setPrepareTeammate([](const std::string& userID) { return TeammateLaunch{userID, {}, "/", {}}; });
    const auto unconfinable = gates.admit(AmbervaleRPCMethod::appsLaunch, request("apps.launch"), kConnection);
    EXPECT_THROW(unconfinable.teammate->make()->confined(ProcessRequest{.argv = {"xcrun"}}), TeammateSandboxError)
        << "a launch that cannot confine runs nothing";
}

TEST_F(AmbervaleAgentGatesTests, NoTeammateLaunchesAnAppOnTheOwnersDesktop) {
    isolation->setArmed(true);
    hello("t-admin");
    EXPECT_EQ(refusalText(request("mac.apps.launch")),
              "scope_denied: apps start on the owner's desktop as the owner; a teammate's programs run only in its "
              "sandbox");
    EXPECT_EQ(refusalText(request("mac.apps.focus")), "passed");
}

TEST_F(AmbervaleAgentGatesTests, SigningNeedsIsolationAndATicket) {
    auto signingRefusal = [&]() -> std::optional<Refusal> {
        try {
            gates.requireSigningTenant(gates.callerOf(kConnection));
            return std::nullopt;
        } catch (const Error& error) {
            return Refusal{error.code(), error.message()};
        }
    };
    auto refused = signingRefusal();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 403);
    EXPECT_EQ(refused->message, "Private workspaces must be on to manage signing");

    isolation->setArmed(true);
    refused = signingRefusal();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 401);
    EXPECT_EQ(refused->message, "session.hello ticket required");

    hello("t-member");
    EXPECT_EQ(gates.requireSigningTenant(gates.callerOf(kConnection)), kMember);
}

// What proves a peer for the media and input ports: the PIN (on any
// method, open ones too) or a ticket; a wrong PIN or none proves nothing,
// and the proof outlives its connection by the lingering time only.
TEST_F(AmbervaleAgentGatesTests, ThePINOrATicketProvesTheConnectionsPeerUntilALingerAfterItIsForgotten) {
    ManualClock clock;
    auto proofs = std::make_shared<PeerProofs>(clock);
    gates.setPeerProofs(proofs);
    gates.setPinAttemptLimiter(nullptr);
    gates.notePeer(kConnection, "10.0.0.5");
    gates.notePeer(kOtherConnection, "10.0.0.6");

    EXPECT_EQ(refusalText(request("ping")), "passed");
    EXPECT_EQ(refusalText(request("ping", "000000")), "passed") << "a wrong PIN on an open method is not refused";
    EXPECT_EQ(refusalText(request("mac.stream.setTarget", "000000")), kGatesCredentialText);
    EXPECT_FALSE(proofs->holds("10.0.0.5"));

    EXPECT_EQ(refusalText(request("ping", kGatesPIN)), "passed");
    EXPECT_TRUE(proofs->holds("10.0.0.5"));
    EXPECT_FALSE(proofs->admission("10.0.0.5")->teammate) << "the PIN is the owner's";
    EXPECT_EQ(refusalText(request("mac.stream.setTarget", kGatesPIN), kOtherConnection), "passed");
    EXPECT_TRUE(proofs->holds("10.0.0.6"));

    gates.forget(kConnection);
    clock.advance(PeerProofs::kLingering - std::chrono::seconds(1));
    EXPECT_TRUE(proofs->holds("10.0.0.5"));
    clock.advance(std::chrono::seconds(1));
    EXPECT_FALSE(proofs->holds("10.0.0.5"));
    EXPECT_TRUE(proofs->holds("10.0.0.6")) << "the other connection is still open";
}

TEST_F(AmbervaleAgentGatesTests, ATeammatesTicketProvesItsPeerForWhatThatTeammateMaySee) {
    ManualClock clock;
    auto proofs = std::make_shared<PeerProofs>(clock);
    gates.setPeerProofs(proofs);
    isolation->setArmed(true);
    gates.notePeer(kConnection, "10.0.0.7");
    gates.notePeer(kOtherConnection, "10.0.0.8");
    hello("t-member");
    hello("t-admin", kOtherConnection);
    const auto member = proofs->admission("10.0.0.7");
    ASSERT_TRUE(member && member->teammate);
    EXPECT_EQ(member->teammate->subject, kMember);
    EXPECT_FALSE(member->mayWatchDesktop());
    EXPECT_TRUE(proofs->admission("10.0.0.8")->mayWatchDesktop());
    EXPECT_EQ(refusalText(request("ping", kGatesPIN), kConnection), "passed");
    EXPECT_FALSE(proofs->admission("10.0.0.7")->mayWatchDesktop()) << "under isolation the PIN widens nothing";
}

}  // namespace
}  // namespace velto
