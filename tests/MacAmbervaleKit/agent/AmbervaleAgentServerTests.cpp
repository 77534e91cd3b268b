#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AgentTestSupport.hpp"
#include "support/FakeTeamIsolation.hpp"
#include "MacAmbervaleKit/core/AmbervaleClientPresenceStore.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/UnprovenLogBudget.hpp"
#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "support/FakeLocalPeers.hpp"
#include "protocol/wire/Error.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using Result = boost::asio::awaitable<AmbervaleJSON>;

const std::string kServerPIN = "620417";
const std::string kServerCredentialText(AmbervaleLanAuth::credentialRequiredMessage);

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class AmbervaleAgentServerTests : public ::testing::Test {
protected:
    void SetUp() override {
        AmbervaleFileLogger::setLogsFolderForTesting(logs.path());
        // The lines of clients without proof that the process's earlier tests
        // wrote spent the host's shared budget for them, faster or slower as
        // the machine runs: each test starts with it full.
        UnprovenLogBudget::shared()->refillForTesting();
        isolation->addTicket("t-admin", {"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "admin"});
        actor.start();
        actor.call([&] {
            presence = std::make_unique<AmbervaleClientPresenceStore>(clock);
            server = std::make_shared<AmbervaleAgentServer>(actor, projects.path(), 0, isolation);
            test::listenOnLoopback(*server, kServerPIN);
            test::handHostListeners(*server, actor);
            server->presenceStore = presence.get();
            // Each test counts its own wrong PINs, on the test's clock.
            server->gates().setPinAttemptLimiter(limiter);
            // Loopback addresses other than 127.0.0.1 (the owner's) stand
            // for other computers here, so that limits per address can be
            // tried from this one process.
            auto localPeers = std::make_shared<FakeLocalPeers>();
            localPeers->setParty("127.0.0.1", LocalParty{LocalParty::Kind::owner, {}, ::geteuid()});
            server->gates().setPeerProofs(
                std::make_shared<PeerProofs>(SystemClock::shared(), PeerProofs::kLingering, localPeers));
            server->onUnexpectedStop = [this] { ++unexpectedStops; };
        });
    }

    void TearDown() override {
        actor.call([&] {
            server.reset();
            presence.reset();
        });
        actor.stop();
    }

    void start() {
        actor.call([&] { server->start(); });
    }
    std::uint16_t agentPort() {
        return actor.call([&] { return server->boundPort().value(); });
    }
    template <class F>
    auto onActor(F f) {
        return actor.call(std::move(f));
    }

    template <class T, class Pred>
    bool waitFor(Published<T>& published, Pred pred) {
        return test::waitForPublished(actor, published, std::move(pred));
    }
    bool waitForPresenceCount(std::size_t count) {
        return waitFor(presence->clients, [count](const auto& clients) { return clients.size() == count; });
    }

    void routeSlowHandler(AmbervaleRPCMethod method) {
        onActor([&] {
            server->dispatcher().route(method, [this](const AmbervaleAgentCall&) -> Result {
                co_await clock.sleep(1s);
                co_return AmbervaleJSON("slow done");
            });
        });
    }
    void routeResult(AmbervaleRPCMethod method, AmbervaleJSON result) {
        onActor([&] {
            server->dispatcher().route(method, [result](const AmbervaleAgentCall&) -> Result { co_return result; });
        });
    }

    test::TempDir logs;
    test::TempDir projects;
    ManualClock clock;
    std::shared_ptr<PinAttemptLimiter> limiter =
        std::make_shared<PinAttemptLimiter>(clock, PinAttemptLimiter::Settings{});
    std::shared_ptr<test::FakeTeamIsolation> isolation = std::make_shared<test::FakeTeamIsolation>();
    MainActor actor;
    std::unique_ptr<AmbervaleClientPresenceStore> presence;
    std::shared_ptr<AmbervaleAgentServer> server;
    int unexpectedStops = 0;  // written on the actor, read after a call to it
};

// ---- Lifecycle -------------------------------------------------------------

TEST_F(AmbervaleAgentServerTests, AFreshServerIsIdle) {
    onActor([&] {
        AmbervaleAgentServer fresh(actor, projects.path(), 27821);
        EXPECT_FALSE(fresh.isListening.value());
        EXPECT_FALSE(fresh.lastError.value());
        EXPECT_EQ(fresh.port, 27821);
        EXPECT_FALSE(fresh.boundPort());
    });
}

TEST_F(AmbervaleAgentServerTests, ASecondStartEndsTheConnectionsOfTheFirst) {
    start();
    test::LoopbackClient first(agentPort());
    ASSERT_TRUE(waitForPresenceCount(1));
    start();
    EXPECT_EQ(first.readUntilClosed(), "");
    EXPECT_TRUE(waitForPresenceCount(0));
    EXPECT_NE(test::flushedLog().find("agent stop (connections=1)"), std::string::npos);

    test::LoopbackClient second(agentPort());
    second.sendRequest(test::makeRequest("ping", "p"));
    EXPECT_EQ(second.readReply()["result"], "pong");
}

TEST_F(AmbervaleAgentServerTests, ATakenAgentPortFailsStartAndIsPublished) {
    test::TakenPort taken;
    onActor([&] { server->port = taken.port(); });
    EXPECT_THROW(start(), Error);
    onActor([&] {
        EXPECT_EQ(server->lastError.value(), std::optional<std::string>("Address already in use"));
        EXPECT_FALSE(server->isListening.value());
    });
    EXPECT_EQ(unexpectedStops, 0);
    const std::string log = test::flushedLog();
    EXPECT_NE(log.find("[crash] agent listener failed: Address already in use"), std::string::npos);
    EXPECT_NE(log.find("[agent] agent listener failed: Address already in use"), std::string::npos);
}

TEST_F(AmbervaleAgentServerTests, AListenerThatFailsWhileListeningCallsForRecoveryOnce) {
    start();
    ASSERT_TRUE(waitFor(server->isListening, [](bool on) { return on; }));
    const int listening = test::listeningSocketFor(agentPort());
    ASSERT_GE(listening, 0);
    ASSERT_EQ(::shutdown(listening, SHUT_RDWR), 0);
    ASSERT_TRUE(waitFor(server->isListening, [](bool on) { return !on; }));
    onActor([&] {
        EXPECT_EQ(unexpectedStops, 1);
        EXPECT_EQ(server->lastError.value(), std::optional<std::string>("Invalid argument"));
    });
    EXPECT_NE(test::flushedLog().find("[crash] agent listener failed: Invalid argument"), std::string::npos);

    // A new start clears the failure once the new listener is ready.
    start();
    EXPECT_TRUE(waitFor(server->lastError, [](const auto& error) { return !error; }));
    EXPECT_EQ(onActor([&] { return unexpectedStops; }), 1);
}

// ---- Connections -----------------------------------------------------------

TEST_F(AmbervaleAgentServerTests, PresenceLabelsNameTheAddress) {
    EXPECT_EQ(AmbervaleAgentServer::presenceLabel("192.168.1.20:53122"), "Agent \xC2\xB7 192.168.1.20");
    EXPECT_EQ(AmbervaleAgentServer::presenceLabel("[::ffff:10.0.0.7]:9"), "Agent \xC2\xB7 10.0.0.7");
    EXPECT_EQ(AmbervaleAgentServer::presenceLabel("[fe80::1]:5"), "Agent \xC2\xB7 [fe80::1]:5");
    const std::string longText(60, 'h');
    EXPECT_EQ(AmbervaleAgentServer::presenceLabel(longText), "Agent \xC2\xB7 " + std::string(48, 'h'));
}

TEST_F(AmbervaleAgentServerTests, AConnectionJoinsPresenceAsAnAgentAndLeavesWhenItCloses) {
    start();
    {
        test::LoopbackClient client(agentPort());
        ASSERT_TRUE(waitForPresenceCount(1));
        onActor([&] {
            const auto& entry = presence->clients.value().at(0);
            EXPECT_EQ(entry.kind, "agent");
            EXPECT_EQ(entry.label, "Agent \xC2\xB7 127.0.0.1");
        });
    }
    EXPECT_TRUE(waitForPresenceCount(0));
    EXPECT_EQ(onActor([&] { return server->connectionCount(); }), 0u);
    EXPECT_NE(test::flushedLog().find("[agent] agent client disconnected"), std::string::npos);
}

TEST_F(AmbervaleAgentServerTests, ARejectedLengthLeavesNoPresenceAndNoClaimsBehind) {
    isolation->setArmed(true);
    start();
    test::LoopbackClient client(agentPort());
    client.sendRequest(test::makeRequest("session.hello", "h", {{"ticket", "t-admin"}}));
    ASSERT_EQ(client.readReply()["result"]["isolation"], true);
    ASSERT_EQ(onActor([&] { return server->gates().claimCount(); }), 1u);

    client.send(std::string("\0\0\0\0", 4));
    EXPECT_EQ(client.readUntilClosed(), "");
    EXPECT_TRUE(waitForPresenceCount(0));
    onActor([&] {
        EXPECT_EQ(server->gates().claimCount(), 0u);
        EXPECT_EQ(server->connectionCount(), 0u);
        EXPECT_EQ(server->presenceEntryCount(), 0u);
    });
    EXPECT_NE(test::flushedLog().find("[agent] agent frame rejected len=0 (max=4194304) \xE2\x80\x94 closing"),
              std::string::npos);
}

TEST_F(AmbervaleAgentServerTests, RequestsOfOneConnectionWaitForEachOtherButNotForOtherConnections) {
    routeSlowHandler(AmbervaleRPCMethod::simulatorsList);
    start();
    test::LoopbackClient slow(agentPort());
    slow.send(test::framed(test::makeRequest("simulators.list", "slow").dump()) +
              test::framed(test::makeRequest("ping", "after-slow").dump()));
    ASSERT_TRUE(clock.waitForSleepers(1));

    test::LoopbackClient other(agentPort());
    other.sendRequest(test::makeRequest("ping", "other"));
    EXPECT_EQ(other.readReply()["id"], "other");

    onActor([] {});
    EXPECT_FALSE(slow.hasPendingBytes()) << "the second frame was answered before the first";
    clock.advance(1s);
    auto first = slow.readReply();
    auto second = slow.readReply();
    EXPECT_EQ(first["id"], "slow");
    EXPECT_EQ(first["result"], "slow done");
    EXPECT_EQ(second["id"], "after-slow");
    EXPECT_EQ(second["result"], "pong");
}

TEST_F(AmbervaleAgentServerTests, ARequestFollowedByAHalfCloseIsStillAnswered) {
    start();
    test::LoopbackClient client(agentPort());
    client.sendRequest(test::makeRequest("ping", "last-words"));
    client.shutdownWrite();
    EXPECT_EQ(client.readReply()["id"], "last-words");
    EXPECT_EQ(client.readUntilClosed(), "");
}

TEST_F(AmbervaleAgentServerTests, ErrorRepliesCarryTheRequestIdAndTheAgentCode) {
    start();
    test::LoopbackClient client(agentPort());
    client.sendRequest(test::makeRequest("simulators.boot", "needs-pin"));
    EXPECT_EQ(client.readReply(),
              (Json{{"jsonrpc", "2.0"}, {"id", "needs-pin"}, {"error", {{"code", -32000}, {"message", kServerCredentialText}}}}));
    client.send(test::framed("[1,2"));
    auto undecodable = client.readReply();
    EXPECT_EQ(undecodable["id"], "unknown");
    EXPECT_EQ(undecodable["error"]["code"], -32000);
    EXPECT_FALSE(undecodable.contains("result"));
}

TEST_F(AmbervaleAgentServerTests, AResultWithoutAJSONFormStillGetsAReply) {
    routeResult(AmbervaleRPCMethod::simulatorsList,
                AmbervaleJSON(AmbervaleJSON::Array{1, std::numeric_limits<double>::quiet_NaN()}));
    start();
    test::LoopbackClient client(agentPort());
    client.sendRequest(test::makeRequest("simulators.list", "nan"));
    auto reply = client.readReply();
    EXPECT_EQ(reply["id"], "nan");
    EXPECT_EQ(reply["error"]["code"], -32000);
    EXPECT_EQ(reply["error"]["message"], "a non-finite number has no JSON form");
    client.sendRequest(test::makeRequest("ping", "next"));
    EXPECT_EQ(client.readReply()["result"], "pong");
}

TEST_F(AmbervaleAgentServerTests, RepliesNeverCarryInvalidUTF8) {
    routeResult(AmbervaleRPCMethod::simulatorsList, AmbervaleJSON(std::string("name-\xff\xfe-end")));
    onActor([&] {
        server->dispatcher().route(AmbervaleRPCMethod::portsList, [](const AmbervaleAgentCall&) -> Result {
            throw Error("ListeningPorts", 1, "bad \xc3 bytes");
            co_return AmbervaleJSON();
        });
    });
    start();
    test::LoopbackClient client(agentPort());
    client.sendRequest(test::makeRequest("simulators.list", "utf8"));
    EXPECT_EQ(client.readReply()["result"], "name-\xEF\xBF\xBD\xEF\xBF\xBD-end");
    client.sendRequest(test::makeRequest("ports.list", "utf8-error"));
    EXPECT_EQ(client.readReply()["error"]["message"], "bad \xEF\xBF\xBD bytes");
}

TEST_F(AmbervaleAgentServerTests, TheLogNamesMethodAndIdPrefixButNeverThePINOrATicket) {
    isolation->addTicket("t-secret-ticket", {"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "admin"});
    start();
    test::LoopbackClient client(agentPort());
    // A window without an id: the router refuses it, so the reply is an error.
    const std::string refusal =
        "simulators.focus/mac.stream.setTarget needs a device UDID, a window ID or a display ID to start a capture "
        "session. Nothing was changed.";
    client.sendRequest(test::makeRequest("mac.stream.setTarget", "0123456789abcdef", {{"kind", "window"}}, kServerPIN));
    EXPECT_EQ(client.readReply()["error"]["message"], refusal);
    client.sendRequest(test::makeRequest("ping", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"));
    client.readReply();
    client.sendRequest(test::makeRequest("session.hello", "hello", {{"ticket", "t-secret-ticket"}}, kServerPIN));
    client.readReply();
    // Broken off inside the PIN: the parser's complaint quotes the text it read.
    client.send(test::framed("{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"method\":\"ping\",\"pin\":\"" + kServerPIN + "\x01\"}"));
    EXPECT_EQ(client.readReply()["id"], "unknown");

    const std::string log = test::flushedLog();
    EXPECT_NE(log.find("[agent] RPC \xE2\x86\x90 mac.stream.setTarget id=01234567\n"), std::string::npos);
    EXPECT_NE(log.find("[agent] RPC error id=01234567: " + refusal + "\n"), std::string::npos);
    EXPECT_NE(log.find("RPC \xE2\x86\x90 ping id=\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\n"),
              std::string::npos);
    EXPECT_NE(log.find("[agent] RPC error id=unknown: "), std::string::npos);
    EXPECT_EQ(log.find(kServerPIN), std::string::npos);
    EXPECT_EQ(log.find("t-secret-ticket"), std::string::npos);
}

TEST_F(AmbervaleAgentServerTests, RequestsRefusedAtTheGatesAreLoggedOnceASecondPerAddress) {
    onActor([&] { server->clock = &clock; });
    start();
    auto guess = [](test::LoopbackClient& client, const std::string& id) {
        client.sendRequest(test::makeRequest("simulators.boot", id, nullptr, "000000"));
        return client.readReply()["error"]["message"] == kServerCredentialText;
    };
    test::LoopbackClient guesser(agentPort(), "127.0.0.2");
    for (int n = 0; n < 50; ++n) ASSERT_TRUE(guess(guesser, "g" + std::to_string(n)));
    // Frames that are no request are paced as a kind of their own.
    for (int n = 0; n < 2; ++n) {
        guesser.send(test::framed("{"));
        EXPECT_EQ(guesser.readReply()["id"], "unknown");
    }
    test::LoopbackClient other(agentPort(), "127.0.0.3");
    EXPECT_TRUE(guess(other, "other"));
    clock.advance(1s);
    EXPECT_TRUE(guess(guesser, "last"));

    const std::string log = test::flushedLog();
    const std::string arrow = "[agent] RPC \xE2\x86\x90 simulators.boot id=";
    EXPECT_EQ(occurrences(log, arrow), 3u);
    EXPECT_NE(log.find(arrow + "g0\n"), std::string::npos);
    EXPECT_NE(log.find("[agent] RPC error id=g0: " + kServerCredentialText + "\n"), std::string::npos);
    EXPECT_NE(log.find(arrow + "other\n"), std::string::npos);
    EXPECT_NE(log.find(arrow + "last\n"), std::string::npos);
    EXPECT_NE(log.find("[agent] RPC error id=last: " + kServerCredentialText + " (49 more since the last line)\n"),
              std::string::npos);
    EXPECT_EQ(occurrences(log, "RPC error id=unknown"), 1u);
    const std::string denial = "[auth] lan_credential_denied method=simulators.boot pinPresent=true";
    EXPECT_EQ(occurrences(log, denial + "\n"), 2u);  // the first of each address
    EXPECT_EQ(occurrences(log, denial + " (49 more since the last line)\n"), 1u);
}

TEST_F(AmbervaleAgentServerTests, RequestsOfClientsThatHaveNotProvedThemselvesAreLoggedOnceASecondPerAddressAndMethod) {
    onActor([&] {
        server->clock = &clock;
        server->dispatcher().route(AmbervaleRPCMethod::portsList, [](const AmbervaleAgentCall&) -> Result {
            throw Error("AmbervaleAgent", 500, "no ports");
            co_return AmbervaleJSON(nullptr);
        });
    });
    start();
    auto ping = [](test::LoopbackClient& client, const std::string& id, const Json& pin = nullptr) {
        client.sendRequest(test::makeRequest("ping", id, nullptr, pin));
        return client.readReply()["result"] == "pong";
    };
    auto failing = [](test::LoopbackClient& client, const std::string& id) {
        client.sendRequest(test::makeRequest("ports.list", id));
        return client.readReply()["error"]["message"] == "no ports";
    };
    test::LoopbackClient flooder(agentPort(), "127.0.0.2");
    for (int n = 0; n < 50; ++n) ASSERT_TRUE(ping(flooder, "f" + std::to_string(n)));
    // Each method is paced apart, and so is each address.
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(failing(flooder, "e" + std::to_string(n)));
    test::LoopbackClient other(agentPort(), "127.0.0.3");
    EXPECT_TRUE(ping(other, "other"));
    // A client that gave the PIN, from the flooding address: every line, also
    // of its later requests without the PIN.
    test::LoopbackClient proven(agentPort(), "127.0.0.2");
    EXPECT_TRUE(ping(proven, "pin", kServerPIN));
    for (int n = 0; n < 5; ++n) EXPECT_TRUE(ping(proven, "p" + std::to_string(n)));
    clock.advance(999ms);
    EXPECT_TRUE(ping(flooder, "early"));
    clock.advance(1ms);
    EXPECT_TRUE(ping(flooder, "last"));
    EXPECT_TRUE(failing(flooder, "e-last"));

    const std::string log = test::flushedLog();
    const std::string arrow = "[agent] RPC \xE2\x86\x90 ping id=";
    for (const std::string id : {"f0", "other", "pin", "p0", "p4", "last"}) {
        EXPECT_EQ(occurrences(log, arrow + id + "\n"), 1u) << id;
    }
    EXPECT_EQ(occurrences(log, arrow), 9u) << "49 pings and the early one are held back";
    EXPECT_EQ(occurrences(log, "[agent] RPC \xE2\x86\x92 ping ok\n"), 8u);
    EXPECT_EQ(occurrences(log, "[agent] RPC \xE2\x86\x92 ping ok (50 more since the last line)\n"), 1u);
    EXPECT_EQ(occurrences(log, "[agent] RPC \xE2\x86\x90 ports.list id="), 2u);
    EXPECT_EQ(occurrences(log, "[agent] RPC error id=e0: no ports\n"), 1u);
    EXPECT_EQ(occurrences(log, "[agent] RPC error id=e-last: no ports (2 more since the last line)\n"), 1u);
    EXPECT_EQ(occurrences(log, "RPC error id="), 2u);
}

TEST_F(AmbervaleAgentServerTests, ClientReportsAreAnsweredWithoutTheirRequestLines) {
    int reports = 0;
    onActor([&] {
        server->dispatcher().route(AmbervaleRPCMethod::logsReport, [&reports](const AmbervaleAgentCall& call) -> Result {
            if (call.request.id == "rep-fail") throw Error("AmbervaleAgent", -32602, "boom");
            ++reports;
            co_return AmbervaleJSON(true);
        });
    });
    start();
    test::LoopbackClient client(agentPort());
    client.sendRequest(test::makeRequest("logs.report", "rep-ok", {{"message", "m"}}, kServerPIN));
    EXPECT_EQ(client.readReply()["result"], true);
    client.sendRequest(test::makeRequest("logs.report", "rep-fail", {{"message", "m"}}, kServerPIN));
    EXPECT_EQ(client.readReply()["error"]["message"], "boom");
    EXPECT_EQ(onActor([&] { return reports; }), 1);

    const std::string log = test::flushedLog();
    EXPECT_EQ(occurrences(log, "logs.report id="), 0u);
    EXPECT_EQ(occurrences(log, "logs.report ok"), 0u);
    EXPECT_NE(log.find("[agent] RPC error id=rep-fail: boom\n"), std::string::npos);
}

TEST_F(AmbervaleAgentServerTests, StoppingDuringARequestClosesTheConnectionWithoutAReply) {
    routeSlowHandler(AmbervaleRPCMethod::simulatorsList);
    start();
    test::LoopbackClient client(agentPort());
    client.sendRequest(test::makeRequest("simulators.list", "interrupted"));
    ASSERT_TRUE(clock.waitForSleepers(1));
    onActor([&] { server->stop(); });
    clock.advance(1s);
    EXPECT_EQ(client.readUntilClosed(), "");
    onActor([&] {
        EXPECT_EQ(server->connectionCount(), 0u);
        EXPECT_EQ(server->presenceEntryCount(), 0u);
    });
}

TEST_F(AmbervaleAgentServerTests, ARequestInFlightKeepsTheServerUntilItIsAnswered) {
    routeSlowHandler(AmbervaleRPCMethod::simulatorsList);
    start();
    test::LoopbackClient client(agentPort());
    client.sendRequest(test::makeRequest("simulators.list", "in-flight"));
    ASSERT_TRUE(clock.waitForSleepers(1));
    onActor([&] { server.reset(); });
    clock.advance(1s);
    EXPECT_EQ(client.readReply()["result"], "slow done");
    EXPECT_EQ(client.readUntilClosed(), "");
}

// ---- A teammate's start ------------------------------------------------------

const std::string kMemberA = "11111111-2222-3333-4444-555555555555";
const std::string kMemberB = "66666666-7777-8888-9999-000000000000";

// A preparation the test holds until it lets it go: it says when it has
// begun, and where it runs.
class HeldPreparation {
public:
    TeammateLaunch prepare(const std::string& userID, bool onActor) {
        {
            std::unique_lock lock(mutex_);
            begun_ = true;
            ranOnActor_ = onActor;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
        return TeammateLaunch{userID, {{"VELTO_TENANT_ID", userID}}, "/", {}};
    }
    // Bounded only so that a broken host fails the test instead of hanging it.
    bool waitUntilBegun() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return begun_; });
    }
    bool ranOnActor() {
        std::lock_guard lock(mutex_);
        return ranOnActor_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool begun_ = false;
    bool ranOnActor_ = false;
    bool released_ = false;
};

// Lets a held preparation go when the test ends, whatever failed: a host
// that prepares on its loop would otherwise never get back to ending.
struct ReleaseAtEnd {
    HeldPreparation& held;
    ~ReleaseAtEnd() { held.release(); }
};

class TeammateStarts : public AmbervaleAgentServerTests {
protected:
    void SetUp() override {
        AmbervaleAgentServerTests::SetUp();
        isolation->setArmed(true);
        isolation->addTicket("t-a", {kMemberA, "member"});
        isolation->addTicket("t-b", {kMemberB, "member"});
        // The method's own work is not what is measured: it answers whose
        // launch it was handed, and counts its runs.
        onActor([&] {
            server->dispatcher().route(AmbervaleRPCMethod::scriptsExec, [this](const AmbervaleAgentCall& call) -> Result {
                ++handlerRuns;
                co_return AmbervaleJSON(call.teammate ? call.teammate->userID : std::string("host"));
            });
            server->dispatcher().route(AmbervaleRPCMethod::logsReport,
                                       [](const AmbervaleAgentCall&) -> Result { co_return AmbervaleJSON(true); });
        });
    }
    void prepareWith(AmbervaleAgentGates::PrepareTeammate prepare) {
        onActor([&] { server->gates().setPrepareTeammate(std::move(prepare)); });
    }
    static void hello(test::LoopbackClient& client, const std::string& ticket) {
        client.sendRequest(test::makeRequest("session.hello", "hello", {{"ticket", ticket}}));
        ASSERT_EQ(client.readReply()["result"]["isolation"], true);
    }

    int handlerRuns = 0;  // written on the actor, read after a call to it
};

// One member's start being made ready (folders, environment, signing: what
// the disk and the keychain tool take) holds no one else: another member's
// ping and report are answered meanwhile, and the start then runs as usual.
TEST_F(TeammateStarts, WhileOneMembersStartIsPreparedOtherPartiesAreAnswered) {
    auto held = std::make_shared<HeldPreparation>();
    prepareWith([held, actor = &actor](const std::string& userID) {
        if (userID == kMemberA) return held->prepare(userID, actor->isCurrent());
        return TeammateLaunch{userID, {}, "/", {}};
    });
    ReleaseAtEnd releaseAtEnd{*held};
    start();
    test::LoopbackClient a(agentPort());
    test::LoopbackClient b(agentPort());
    hello(a, "t-a");
    hello(b, "t-b");
    a.sendRequest(test::makeRequest("scripts.exec", "start", {{"path", "two-lines.sh"}}));
    ASSERT_TRUE(held->waitUntilBegun());
    EXPECT_FALSE(held->ranOnActor()) << "the launch was made on the loop every connection is served on";

    b.sendRequest(test::makeRequest("ping", "b-ping"));
    EXPECT_EQ(b.readReply()["result"], "pong");
    b.sendRequest(test::makeRequest("logs.report", "b-report", {{"message", "m"}}));
    EXPECT_EQ(b.readReply()["result"], true);
    EXPECT_FALSE(a.hasPendingBytes()) << "the start was answered before its launch was made";

    held->release();
    const Json started = a.readReply();
    EXPECT_EQ(started["id"], "start");
    EXPECT_EQ(started["result"], kMemberA);
    EXPECT_EQ(onActor([&] { return handlerRuns; }), 1);
}

// A launch that cannot be made is refused as the gates refuse, logged as
// their refusals are, and the method never runs; the connection goes on.
TEST_F(TeammateStarts, AStartWhoseLaunchCannotBeMadeIsRefusedAndRunsNothing) {
    prepareWith([](const std::string&) -> TeammateLaunch {
        throw std::runtime_error("could not make the teammate's folders");
    });
    start();
    test::LoopbackClient a(agentPort());
    hello(a, "t-a");
    a.sendRequest(test::makeRequest("scripts.exec", "refused", {{"path", "two-lines.sh"}}));
    const std::string refusal =
        "scope_denied: the teammate's environment cannot be made here: could not make the teammate's folders";
    EXPECT_EQ(a.readReply(),
              (Json{{"jsonrpc", "2.0"}, {"id", "refused"}, {"error", {{"code", -32000}, {"message", refusal}}}}));
    a.sendRequest(test::makeRequest("ping", "after"));
    EXPECT_EQ(a.readReply()["result"], "pong");
    EXPECT_EQ(onActor([&] { return handlerRuns; }), 0);

    const std::string log = test::flushedLog();
    EXPECT_NE(log.find("[agent] RPC \xE2\x86\x90 scripts.exec id=refused\n"), std::string::npos);
    EXPECT_NE(log.find("[agent] RPC error id=refused: " + refusal + "\n"), std::string::npos);
    EXPECT_EQ(log.find("scripts.exec ok"), std::string::npos);
}

// ---- Abuse resistance --------------------------------------------------------

// Polls a condition the host changes on its own, bounded so a broken host
// fails the test rather than hanging it.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// One guess of a four-digit PIN on a method that needs the credential.
std::string guessFrame(int pin) {
    char text[8];
    std::snprintf(text, sizeof text, "%04d", pin);
    return test::framed(test::makeRequest("simulators.boot", text, nullptr, text).dump());
}

class AgentPINGuessing : public AmbervaleAgentServerTests {
protected:
    void SetUp() override {
        AmbervaleAgentServerTests::SetUp();
        onActor([&] {
            server->setVerifyPairingPIN([](const std::string& candidate) { return candidate == "0042"; });
            // The guesses come over more connections than one address may
            // hold by default: the limiter is what is tried here.
            server->connectionLimits.maxConnectionsPerAddress = 64;
            return 0;
        });
        routeResult(AmbervaleRPCMethod::simulatorsBoot, AmbervaleJSON("booted"));
        start();
    }

    // Sends every frame at once from a thread of its own (the host's replies
    // would otherwise fill the socket and stall both sides) and counts the
    // replies that were admitted.
    static int admittedOf(test::LoopbackClient& client, std::string frames, int count) {
        std::thread sender([&client, frames = std::move(frames)] { client.send(frames); });
        int admitted = 0;
        for (int i = 0; i < count; ++i) {
            if (client.readReply().contains("result")) ++admitted;
        }
        sender.join();
        return admitted;
    }
};

TEST_F(AgentPINGuessing, TenThousandPipelinedGuessesOnOneConnectionNeverAdmitTheRightPINWhilePaused) {
    test::LoopbackClient client(agentPort());
    std::string opening, rest;
    for (int pin = 0; pin <= 4; ++pin) opening += guessFrame(pin);
    for (int pin = 5; pin <= 9999; ++pin) rest += guessFrame(pin);
    EXPECT_EQ(admittedOf(client, std::move(opening), 5), 0);
    EXPECT_NE(test::flushedLog().find("[auth] pin attempts from local:owner paused for 1s"), std::string::npos);
    EXPECT_EQ(admittedOf(client, std::move(rest), 9995), 0);
    // The refusals' own lines are paced, so the first pause is still there.
    EXPECT_EQ(occurrences(test::flushedLog(), "pin attempts from local:owner paused"), 1u)
        << "no further pause: the refused guesses were not checked";

    clock.advance(1s);
    EXPECT_EQ(admittedOf(client, guessFrame(42), 1), 1);
}

TEST_F(AgentPINGuessing, GuessesSpreadOverFiftyConnectionsAreCountedTogether) {
    std::vector<std::unique_ptr<test::LoopbackClient>> clients;
    for (int i = 0; i < 50; ++i) clients.push_back(std::make_unique<test::LoopbackClient>(agentPort()));
    // Five wrong guesses pause the address before the spread guesses begin,
    // whichever connection the host reads first.
    std::string opening;
    for (int pin = 9995; pin <= 9999; ++pin) opening += guessFrame(pin);
    EXPECT_EQ(admittedOf(*clients[0], opening, 5), 0);

    std::vector<std::string> batches(50);
    for (int pin = 0; pin < 9995; ++pin) batches[static_cast<std::size_t>(pin % 50)] += guessFrame(pin);
    std::vector<std::thread> senders;
    std::atomic<int> admitted{0};
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const int count = static_cast<int>(9995 / 50 + (static_cast<int>(i) < 9995 % 50 ? 1 : 0));
        senders.emplace_back([&, i, count] { admitted += admittedOf(*clients[i], batches[i], count); });
    }
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(admitted, 0);

    clock.advance(1s);
    EXPECT_EQ(admittedOf(*clients[42], guessFrame(42), 1), 1);
}

// The connections' deadlines and the refusal log's pace run on a clock of
// their own, which only these tests move.
class AgentConnectionLimits : public AmbervaleAgentServerTests {
protected:
    void SetUp() override {
        AmbervaleAgentServerTests::SetUp();
        onActor([&] {
            server->clock = &deadlines;
            return 0;
        });
    }
    std::size_t connectionCount() {
        return onActor([&] { return server->connectionCount(); });
    }
    std::size_t heldFrameBytes() {
        return onActor([&] { return server->heldFrameBytes(); });
    }
    static bool answersPing(test::LoopbackClient& client) {
        try {
            client.sendRequest(test::makeRequest("ping", "p"));
            return client.readReply()["result"] == "pong";
        } catch (const std::runtime_error&) {
            return false;
        }
    }

    ManualClock deadlines;
};

// A ping padded with blanks to exactly `length` bytes of payload.
std::string paddedPing(std::size_t length) {
    std::string payload = test::makeRequest("ping", "big").dump();
    payload.resize(length, ' ');
    return payload;
}

TEST_F(AgentConnectionLimits, ASilentClientOrAStalledFrameIsClosedButAnIdleClientStays) {
    start();
    test::LoopbackClient idle(agentPort());
    ASSERT_TRUE(answersPing(idle));
    test::LoopbackClient silent(agentPort());
    test::LoopbackClient stalled(agentPort());
    stalled.send(std::string("\0\0", 2));
    ASSERT_TRUE(eventually([&] { return connectionCount() == 3u; }));
    ASSERT_TRUE(deadlines.waitForSleepers(2));

    deadlines.advance(29s);
    EXPECT_EQ(connectionCount(), 3u);
    deadlines.advance(1s);
    EXPECT_EQ(silent.readUntilClosed(), "");
    EXPECT_EQ(stalled.readUntilClosed(), "");
    // The client sees the close before the server's read loop logs it.
    EXPECT_TRUE(eventually([&] { return connectionCount() == 1u; }));
    // Two clients without proof from one address at one moment: the line
    // about the second is paced behind the first's.
    EXPECT_EQ(occurrences(test::flushedLog(), "closed: no complete request within 30s of connecting"), 1u);

    deadlines.advance(1h);
    EXPECT_TRUE(answersPing(idle));
}

// Each byte of a trickled frame arrives well within the time-out; the frame
// as a whole does not, and that is what counts.
TEST_F(AgentConnectionLimits, TheTimeOutCountsFromTheStartOfAFrameNotItsLastByte) {
    start();
    test::LoopbackClient client(agentPort());
    ASSERT_TRUE(answersPing(client));
    const std::string frame = test::framed(test::makeRequest("ping", "slow").dump());
    client.send(frame.substr(0, 1));
    ASSERT_TRUE(eventually([&] { return heldFrameBytes() == 1u; }));
    ASSERT_TRUE(deadlines.waitForSleepers(1));
    deadlines.advance(20s);
    client.send(frame.substr(1, 1));
    ASSERT_TRUE(eventually([&] { return heldFrameBytes() == 2u; }));
    deadlines.advance(9s);
    EXPECT_EQ(connectionCount(), 1u);
    deadlines.advance(1s);
    EXPECT_EQ(client.readUntilClosed(), "");
    EXPECT_TRUE(eventually([&] { return connectionCount() == 0u; }));
    EXPECT_EQ(occurrences(test::flushedLog(), "closed: no complete request within 30s of its first byte"), 1u);
}

// A frame finished in time gets its reply, and the deadline of the next one
// starts with the next one.
TEST_F(AgentConnectionLimits, AFrameCompletedInTimeIsAnsweredAndTheNextOneGetsItsOwnTime) {
    start();
    test::LoopbackClient client(agentPort());
    const std::string first = test::framed(test::makeRequest("ping", "one").dump());
    const std::string second = test::framed(test::makeRequest("ping", "two").dump());
    client.send(first.substr(0, 5));
    ASSERT_TRUE(eventually([&] { return heldFrameBytes() == 5u; }));
    ASSERT_TRUE(deadlines.waitForSleepers(1));
    deadlines.advance(29s);
    // The rest of the first frame and the start of the second in one write.
    client.send(first.substr(5) + second.substr(0, 3));
    EXPECT_EQ(client.readReply()["id"], "one");
    ASSERT_TRUE(eventually([&] { return heldFrameBytes() == 3u; }));
    deadlines.advance(29s);
    client.send(second.substr(3));
    EXPECT_EQ(client.readReply()["id"], "two");
    EXPECT_EQ(connectionCount(), 1u);
}

TEST_F(AgentConnectionLimits, OneAddressTakesAShareOfThePortAndRefusalsAreLoggedOnceASecond) {
    start();
    const std::size_t perAddress = onActor([&] { return server->connectionLimits.maxConnectionsPerAddress; });
    ASSERT_LT(perAddress, 64u);
    std::vector<std::unique_ptr<test::LoopbackClient>> flood;
    for (int i = 0; i < 64; ++i) flood.push_back(std::make_unique<test::LoopbackClient>(agentPort(), "127.0.0.2"));
    test::LoopbackClient owner(agentPort(), "127.0.0.1");
    EXPECT_TRUE(answersPing(owner));
    std::size_t answered = 0;
    for (auto& client : flood) answered += answersPing(*client) ? 1 : 0;
    EXPECT_EQ(answered, perAddress);

    std::string log = test::flushedLog();
    EXPECT_EQ(occurrences(log, "agent client 127.0.0.2 refused: too many connections"), 1u) << log;
    deadlines.advance(1s);
    test::LoopbackClient late(agentPort(), "127.0.0.2");
    EXPECT_EQ(late.readUntilClosed(), "");
    log = test::flushedLog();
    EXPECT_NE(log.find("agent client 127.0.0.2 refused: too many connections (" + std::to_string(63 - perAddress) +
                       " more since the last line)"),
              std::string::npos)
        << log;
    EXPECT_TRUE(answersPing(owner));
}

// The bound is over what all clients hold together; the one holding the
// most goes, not the one whose bytes came last.
TEST_F(AgentConnectionLimits, BytesOfUnfinishedFramesAreBoundedByClosingTheLargestHolder) {
    constexpr std::size_t kBound = 1 << 20;
    onActor([&] {
        server->connectionLimits.maxHeldFrameBytes = kBound;
        return 0;
    });
    start();
    struct Holder {
        std::size_t length;  // the frame's payload
        std::size_t sent;    // payload bytes sent before the bound is passed
    };
    const Holder holders[] = {{700000, 600000}, {300000, 200000}, {300000, 100000}, {300000, 200000}};
    std::vector<std::unique_ptr<test::LoopbackClient>> clients;
    std::vector<std::string> frames;
    std::size_t held = 0;
    for (std::size_t i = 0; i + 1 < std::size(holders); ++i) {
        clients.push_back(std::make_unique<test::LoopbackClient>(agentPort()));
        frames.push_back(test::framed(paddedPing(holders[i].length)));
        clients.back()->send(frames.back().substr(0, 4 + holders[i].sent));
        held += 4 + holders[i].sent;
        ASSERT_TRUE(eventually([&] { return heldFrameBytes() == held; })) << i;
    }
    // The last one takes the total past the bound: the first, the largest, goes.
    clients.push_back(std::make_unique<test::LoopbackClient>(agentPort()));
    frames.push_back(test::framed(paddedPing(holders[3].length)));
    clients.back()->send(frames.back().substr(0, 4 + holders[3].sent));
    EXPECT_EQ(clients[0]->readUntilClosed(), "");
    ASSERT_TRUE(eventually([&] { return heldFrameBytes() == held - 600004 + 200004; }));
    EXPECT_LE(heldFrameBytes(), kBound);
    EXPECT_EQ(connectionCount(), 3u);
    EXPECT_EQ(occurrences(test::flushedLog(), " closed: 600004 bytes of unfinished frames while clients held more than " +
                                                  std::to_string(kBound)),
              1u);

    // The others finish their frames and are answered; nothing is held then.
    for (std::size_t i = 1; i < clients.size(); ++i) {
        clients[i]->send(frames[i].substr(4 + holders[i].sent));
        EXPECT_EQ(clients[i]->readReply()["result"], "pong") << i;
    }
    // A frame counts until its answer is out, which the client may read first.
    EXPECT_TRUE(eventually([&] { return heldFrameBytes() == 0u; }));
}

TEST_F(AmbervaleAgentServerTests, ConnectionsBeyondThePerAddressLimitAreClosedAtAccept) {
    onActor([&] {
        server->connectionLimits.maxConnectionsPerAddress = 2;
        return 0;
    });
    // 127.0.0.1 is the owner here: a local client is counted by its party.
    start();
    test::LoopbackClient first(agentPort());
    test::LoopbackClient second(agentPort());
    first.sendRequest(test::makeRequest("ping", "a"));
    second.sendRequest(test::makeRequest("ping", "b"));
    EXPECT_EQ(first.readReply()["result"], "pong");
    EXPECT_EQ(second.readReply()["result"], "pong");
    test::LoopbackClient third(agentPort());
    EXPECT_EQ(third.readUntilClosed(), "");
    EXPECT_NE(test::flushedLog().find("agent client local:owner refused: too many connections"), std::string::npos);
}

// A member's start whose connection the host ends while the start is being
// made ready. The host ends it as it ends any connection holding the most
// unfinished bytes when all together hold too many: the member's own
// request, once cut from its bytes, no longer counts, so the member must
// hold bytes beyond it.
class EndedWhilePrepared : public TeammateStarts {
protected:
    std::size_t heldFrameBytes() {
        return onActor([&] { return server->heldFrameBytes(); });
    }
    void bindHeldFrameBytes(std::size_t bound) {
        onActor([&] {
            server->connectionLimits.maxHeldFrameBytes = bound;
            return 0;
        });
    }
};

TEST_F(EndedWhilePrepared, AStartWhoseConnectionTheHostEndsBeforeItRunsNeverRuns) {
    auto held = std::make_shared<HeldPreparation>();
    prepareWith([held](const std::string& userID) { return held->prepare(userID, false); });
    ReleaseAtEnd releaseAtEnd{*held};
    start();
    test::LoopbackClient member(agentPort());
    test::LoopbackClient other(agentPort(), "127.0.0.2");
    hello(member, "t-a");
    // The start and, in the same write, the beginning of a large frame.
    const std::string exec = test::framed(test::makeRequest("scripts.exec", "start", {{"path", "a.sh"}}).dump());
    member.send(exec + test::framed(paddedPing(200000)).substr(0, 60000));
    ASSERT_TRUE(held->waitUntilBegun());
    ASSERT_TRUE(eventually([&] { return heldFrameBytes() > 0; }));
    const std::size_t memberHolds = heldFrameBytes();
    EXPECT_LE(memberHolds, 60000u) << "the start's own frame still counts as held";

    // Another client's unfinished frame takes the total past the bound; the
    // member holds more and goes.
    bindHeldFrameBytes(memberHolds + memberHolds / 2);
    other.send(test::framed(paddedPing(200000)).substr(0, memberHolds / 2 + 1000));
    EXPECT_EQ(member.readUntilClosed(), "");

    held->release();
    ASSERT_TRUE(eventually([&] {
        return test::flushedLog().find("agent request scripts.exec id=start not run: its connection ended before it "
                                       "began") != std::string::npos;
    }));
    EXPECT_EQ(onActor([&] { return handlerRuns; }), 0);
    EXPECT_EQ(test::flushedLog().find("scripts.exec ok"), std::string::npos);
}

}  // namespace
}  // namespace velto
