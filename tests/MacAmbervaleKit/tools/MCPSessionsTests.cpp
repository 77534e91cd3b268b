#include "MacAmbervaleKit/tools/MCPSessions.hpp"

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "MacAmbervaleKit/tools/HostMCPServerStore.hpp"
#include "platform/ChildReaper.hpp"
#include "support/FakeSecretStore.hpp"
#include "protocol/wire/Error.hpp"
#include "support/LogCapture.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

const std::string kFixture = VELTO_BINARY_DIR "/tests/programs/mcp_fixture_server";
// A read deadline no loaded run reaches: a call that ends before it ended on
// an event (the server's exit), not on a deadline.
constexpr std::chrono::milliseconds kFarDeadline{40000};

AmbervaleMCPServer fixture(const std::string& id, std::vector<std::string> args, bool enabled = true) {
    AmbervaleMCPServer s;
    s.id = id;
    s.name = "Fixture " + id;
    s.command = kFixture;
    s.args = std::move(args);
    s.enabled = enabled;
    return s;
}

bool processExists(pid_t pid) { return ::kill(pid, 0) == 0; }

class MCPSessionsTests : public ::testing::Test {
protected:
    test::TempDir dir;
    test::LogCapture log;
    ManualClock clock;
    FakeSecretStore secrets;
    HostMCPServerStore store{dir.path(), secrets, clock};
    MCPSessions::Limits limits{.readTimeout = 2000ms, .requestTimeout = 45000ms};
    std::unique_ptr<MCPSessions> sessions;

    // Servers start in a login shell in HOME: a home of the test's own keeps
    // the user's profile (and its start-up time) out of the tests.
    test::TempDir home;
    std::optional<std::string> savedHome;

    void SetUp() override {
        if (const char* old = std::getenv("HOME")) savedHome = old;
        ::setenv("HOME", home.path().c_str(), 1);
        makeSessions();
    }
    void TearDown() override {
        sessions.reset();
        if (savedHome) ::setenv("HOME", savedHome->c_str(), 1);
    }
    void makeSessions() {
        sessions = std::make_unique<MCPSessions>([this]() -> HostMCPServerStore& { return store; }, clock, limits);
    }

    AmbervaleMCPCallResult echo(const AmbervaleMCPServer& server, const std::string& message = "hi") {
        return sessions->callTool(server, "echo", R"({"message":")" + message + "\"}");
    }

    std::optional<Error> callError(const AmbervaleMCPServer& server) {
        try {
            echo(server);
        } catch (const Error& error) {
            return error;
        }
        return std::nullopt;
    }

    // Waits for a log line: the stderr of a server is logged by a thread of its own.
    // Each look writes a mark and reads the whole log back, so the looks are
    // spaced: a tight loop would starve the server's stderr reader on a busy
    // two-core machine and grow the log by thousands of marks.
    bool logShows(const std::string& fragment) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log.contains(fragment)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Runs a call that only its request deadline can end, on a thread of its
    // own, moving the clock on by the request limit after each of the
    // call's reads until it has ended: the blocking way takes its deadline
    // from the clock as it writes, which the test cannot see, so a move
    // made before that only sets the deadline later and the next one passes
    // it. Real time is spent only on short reads.
    std::optional<Error> callErrorAfterTheDeadline(const AmbervaleMCPServer& server) {
        auto ended = std::async(std::launch::async, [&] { return callError(server); });
        const auto giveUp = std::chrono::steady_clock::now() + 60s;
        while (ended.wait_for(limits.readTimeout) != std::future_status::ready &&
               std::chrono::steady_clock::now() < giveUp) {
            clock.advance(limits.requestTimeout);
        }
        return ended.get();
    }

    // Every ended server has been collected: nothing of it is left.
    void expectAllCollected() { EXPECT_TRUE(ChildReaper::shared().waitUntilIdle(10s)); }
};

TEST_F(MCPSessionsTests, CallsAToolAndReusesTheSessionAcrossCalls) {
    const auto server = fixture("normal", {"normal"});
    EXPECT_EQ(echo(server), (AmbervaleMCPCallResult{true, "Echo: hi", false}));
    const auto pid = sessions->sessionPID("normal");
    ASSERT_TRUE(pid);
    EXPECT_EQ(echo(server, "again").text, "Echo: again");
    EXPECT_EQ(sessions->sessionPID("normal"), pid);
    EXPECT_TRUE(log.contains("mcp spawn ok server=Fixture normal id=normal"));
}

struct ModeCase {
    const char* mode;
};

class MCPSessionsModes : public MCPSessionsTests, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(MCPSessionsModes, RepliesAreFoundPastBannersNotificationsAndTextIds) {
    EXPECT_EQ(echo(fixture("m", {GetParam().mode})).text, "Echo: hi");
}

INSTANTIATE_TEST_SUITE_P(Modes, MCPSessionsModes, ::testing::Values(ModeCase{"banner"}, ModeCase{"string-id"}),
                         [](const auto& info) { return info.param.mode == std::string("banner") ? "Banner" : "StringId"; });

// Short reads: the server is alive throughout, so only the clock ends these.
constexpr std::chrono::milliseconds kShortRead{50};

TEST_F(MCPSessionsTests, AReplyIdOutside64BitsNeverMatchesAndTheRequestTimesOut) {
    limits.readTimeout = kShortRead;
    makeSessions();
    const auto error = callErrorAfterTheDeadline(fixture("huge", {"huge-id"}));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 3);
    EXPECT_EQ(error->message(), "MCP initialize timed out");
    EXPECT_EQ(sessions->sessionCount(), 0u);
    expectAllCollected();
}

TEST_F(MCPSessionsTests, AServerThatExitsMidRequestFailsAtOnceAndTheNextCallStartsAfresh) {
    // The first call's server exits; the second finds a new one that answers.
    // The read deadline lies beyond any loaded run: only the end of the
    // output can end the call before it.
    limits.readTimeout = kFarDeadline;
    makeSessions();
    const auto exiting = fixture("flaky", {"exit-on-call"});
    ASSERT_TRUE(sessions->listTools(exiting).size() == 2u);
    const auto firstPID = sessions->sessionPID("flaky");
    const auto start = std::chrono::steady_clock::now();
    const auto error = callError(exiting);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 2);
    EXPECT_EQ(error->message(), "MCP process exited");
    EXPECT_LT(std::chrono::steady_clock::now() - start, limits.readTimeout) << "the exit waited out a read deadline";
    EXPECT_EQ(sessions->sessionCount(), 0u);
    // The next exchange has a new process and a new handshake (id 1 again).
    EXPECT_EQ(sessions->listTools(exiting).size(), 2u);
    EXPECT_NE(sessions->sessionPID("flaky"), firstPID);
}

TEST_F(MCPSessionsTests, ALineOverTheLimitFailsWithCode4AndEndsTheServer) {
    const auto server = fixture("long", {"long-line"});
    sessions->listTools(server);
    const pid_t pid = *sessions->sessionPID("long");
    const auto error = callError(server);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 4);
    EXPECT_EQ(sessions->sessionCount(), 0u);
    expectAllCollected();
    EXPECT_FALSE(processExists(pid));
}

TEST_F(MCPSessionsTests, ASilentHandshakeLeavesNoProcess) {
    limits.readTimeout = kShortRead;
    makeSessions();
    const auto error = callErrorAfterTheDeadline(fixture("quiet", {"silent"}));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "MCP initialize timed out");
    expectAllCollected();
    EXPECT_EQ(ChildReaper::shared().pendingCount(), 0u);
}

TEST_F(MCPSessionsTests, AllToolsSkipsAServerThatCannotStartAndLogsIt) {
    store.save(fixture("good", {"normal"}), std::nullopt);
    auto broken = fixture("broken", {});
    broken.command = "/nonexistent/mcp-server";
    clock.advance(2s);
    store.save(broken, std::nullopt);
    clock.advance(2s);
    store.save(fixture("off", {"normal"}, false), std::nullopt);
    const auto tools = sessions->allTools();
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].namespacedName, "mcp.fixture-good.echo");
    EXPECT_TRUE(log.contains("mcp.tools failed server=Fixture broken: "));
    EXPECT_FALSE(sessions->sessionPID("off"));
}

TEST_F(MCPSessionsTests, IdleSessionsAreReapedAtTheNextExchangeOfAnyServer) {
    const auto a = fixture("a", {"normal"});
    const auto b = fixture("b", {"normal"});
    echo(a);
    echo(b);
    const pid_t first = *sessions->sessionPID("a");
    clock.advance(119s);
    echo(b);
    EXPECT_EQ(sessions->sessionPID("a"), first);
    clock.advance(121s);
    echo(b);
    EXPECT_FALSE(sessions->sessionPID("a"));
    expectAllCollected();
    EXPECT_FALSE(processExists(first));
}

TEST_F(MCPSessionsTests, TheServerSeesItsSecretsAndTheLogNeverDoes) {
    const std::string secret = "s3cr3t-value-42";
    auto server = fixture("env", {"stderr-env", "API_TOKEN"});
    store.save(server, HostMCPServerStore::EnvironmentChanges{{"API_TOKEN", secret}});
    const auto result = sessions->callTool(server, "env", R"({"name":"API_TOKEN"})");
    EXPECT_EQ(result.text, secret);
    EXPECT_TRUE(logShows("API_TOKEN=<redacted>"));
    EXPECT_TRUE(log.contains("mcp stderr [Fixture env]: "));
    EXPECT_FALSE(log.contains(secret));
}

TEST_F(MCPSessionsTests, DropAndEndAllChildrenLeaveNoServerBehind) {
    const auto server = fixture("d", {"normal"});
    echo(server);
    const pid_t dropped = *sessions->sessionPID("d");
    sessions->dropSession("d");
    echo(server);
    const pid_t running = *sessions->sessionPID("d");
    EXPECT_NE(dropped, running);
    sessions->endAllChildren();
    expectAllCollected();
    sessions->closeAll();
    expectAllCollected();
    EXPECT_FALSE(processExists(dropped));
    EXPECT_FALSE(processExists(running));
}

}  // namespace
}  // namespace velto

namespace velto {
namespace {

// Calls on an open session exchanged in an event loop of the test's own.
class MCPSessionsOnCallerTests : public MCPSessionsTests {
protected:
    struct Outcome {
        std::optional<AmbervaleMCPCallResult> result;
        std::optional<Error> error;
    };

    Outcome callOnCaller(const AmbervaleMCPServer& server, const std::string& message = "hi") {
        boost::asio::io_context loop;
        return callOnCaller(loop, server, message);
    }

    // The same in a loop that outlives the call, as the host's main actor does.
    Outcome callOnCaller(boost::asio::io_context& loop, const AmbervaleMCPServer& server, const std::string& message) {
        return callOnCaller(loop, server, "echo", R"({"message":")" + message + "\"}");
    }

    Outcome callOnCaller(boost::asio::io_context& loop, const AmbervaleMCPServer& server, const std::string& tool,
                         const MCPToolArguments& arguments) {
        loop.restart();
        Outcome outcome;
        boost::asio::co_spawn(loop, sessions->callOpenSession(server, tool, arguments),
                              [&](std::exception_ptr failure, std::optional<AmbervaleMCPCallResult> result) {
                                  outcome.result = std::move(result);
                                  try {
                                      if (failure) std::rethrow_exception(failure);
                                  } catch (const Error& error) {
                                      outcome.error = error;
                                  }
                              });
        loop.run();
        return outcome;
    }

    std::string answerOnCaller(boost::asio::io_context& loop, const AmbervaleMCPServer& server,
                               const std::string& message) {
        const auto outcome = callOnCaller(loop, server, message);
        if (outcome.result) return outcome.result->text;
        return "no result: " + (outcome.error ? outcome.error->message() : std::string("not sent"));
    }
};

TEST_F(MCPSessionsOnCallerTests, ARunningServerAnswersOnTheCallersLoopPastDroppedLinesAndNotifications) {
    for (const char* mode : {"normal", "banner", "string-id", "invalid-utf8-on-call"}) {
        const auto server = fixture(mode, {mode});
        sessions->listTools(server);
        const auto pid = sessions->sessionPID(mode);
        for (const char* message : {"one", "two"}) {
            const auto outcome = callOnCaller(server, message);
            ASSERT_TRUE(outcome.result) << mode;
            EXPECT_EQ(outcome.result->text, std::string("Echo: ") + message) << mode;
        }
        EXPECT_EQ(sessions->sessionPID(mode), pid) << mode;
    }
}

TEST_F(MCPSessionsOnCallerTests, NothingIsSentWithoutAnOpenSessionOrWhenAnotherIsDueForTheIdleReap) {
    const auto idle = fixture("idle", {"normal"});
    const auto busy = fixture("busy", {"normal"});
    EXPECT_FALSE(callOnCaller(busy).result);
    EXPECT_EQ(sessions->sessionCount(), 0u);
    sessions->listTools(idle);
    clock.advance(61s);
    sessions->listTools(busy);
    clock.advance(61s);
    // "idle" is over 120 s now: the blocking way reaps it, this one may not.
    const auto outcome = callOnCaller(busy);
    EXPECT_FALSE(outcome.result);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(sessions->sessionCount(), 2u);
    EXPECT_EQ(echo(busy).text, "Echo: hi");
    EXPECT_EQ(sessions->sessionCount(), 1u);
}

TEST_F(MCPSessionsOnCallerTests, ToolNamesAndArgumentsThatNeedEscapingArriveAsSentBothWays) {
    const auto server = fixture("escapes", {"normal"});
    const std::string message = "say \"hi\" \\ caf\u00e9\n\u2028";
    const MCPToolArguments arguments(Json{{"message", message}});
    const std::string oddTool = "ec\"ho \u00e9";
    EXPECT_EQ(sessions->callTool(server, "echo", arguments).text, "Echo: " + message);
    EXPECT_EQ(sessions->callTool(server, oddTool, arguments),
              (AmbervaleMCPCallResult{false, "Unknown tool " + oddTool, true}));
    boost::asio::io_context loop;
    const auto echoed = callOnCaller(loop, server, "echo", arguments);
    ASSERT_TRUE(echoed.result);
    EXPECT_EQ(echoed.result->text, "Echo: " + message);
    const auto unknown = callOnCaller(loop, server, oddTool, arguments);
    ASSERT_TRUE(unknown.result);
    EXPECT_EQ(unknown.result->text, "Unknown tool " + oddTool);
}

TEST_F(MCPSessionsOnCallerTests, ALoopThatStaysTakesTurnsWithTheBlockingWayOnOneServer) {
    const auto server = fixture("kept", {"normal"});
    sessions->listTools(server);
    const auto pid = sessions->sessionPID("kept");
    boost::asio::io_context loop;
    // Replies the blocking way reads while the loop still watches the output
    // are neither lost nor seen twice by the next call in the loop.
    EXPECT_EQ(answerOnCaller(loop, server, "one"), "Echo: one");
    EXPECT_EQ(echo(server, "two").text, "Echo: two");
    EXPECT_EQ(answerOnCaller(loop, server, "three"), "Echo: three");
    EXPECT_EQ(answerOnCaller(loop, server, "four"), "Echo: four");
    EXPECT_EQ(sessions->sessionPID("kept"), pid);
    // A session ended while its loop stays leaves that loop free to watch
    // the server started in its place.
    sessions->dropSession("kept");
    sessions->listTools(server);
    EXPECT_NE(sessions->sessionPID("kept"), pid);
    EXPECT_EQ(answerOnCaller(loop, server, "five"), "Echo: five");
}

TEST_F(MCPSessionsOnCallerTests, AWatchKeptFromAnEarlierCallSeesTheServerEndAtOnce) {
    // Only the end of the output can finish the call before these.
    limits.readTimeout = 30000ms;
    makeSessions();
    const auto server = fixture("ends", {"exit-on-second-call"});
    sessions->listTools(server);
    boost::asio::io_context loop;
    ASSERT_TRUE(callOnCaller(loop, server, "one").result);
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = callOnCaller(loop, server, "two");
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, limits.readTimeout) << "the end waited out the read deadline";
    EXPECT_EQ(sessions->sessionCount(), 0u);
    expectAllCollected();
}

struct FailureCase {
    const char* mode;
    std::int64_t code;
    const char* message;
};

class MCPSessionsOnCallerFailures : public MCPSessionsOnCallerTests,
                                    public ::testing::WithParamInterface<FailureCase> {
protected:
    // The call's wait ends on the clock exactly at the request limit: a
    // moment short of it leaves the call waiting, the limit itself ends it.
    // Reads wait far longer, so nothing but the clock can end the call.
    void expectTheClockEndsTheWaitAtTheLimit(std::future<Outcome>& called) {
        EXPECT_TRUE(clock.waitForSleepers(1)) << "the call does not wait on the clock";
        EXPECT_EQ(clock.nextWakeTime(), clock.now() + limits.requestTimeout);
        clock.advance(limits.requestTimeout - 1ms);
        EXPECT_EQ(called.wait_for(0s), std::future_status::timeout) << "the call ended before the limit";
        clock.advance(1ms);
        // Well before the read's own time-out: the deadline ended the read under way.
        EXPECT_EQ(called.wait_for(limits.readTimeout / 2), std::future_status::ready)
            << "the deadline did not end the read under way";
        // Had the call not waited on the clock, its next read's end would
        // still find the deadline passed rather than the test hang.
        clock.advance(limits.requestTimeout);
    }
};

TEST_P(MCPSessionsOnCallerFailures, AFailedCallEndsTheSessionAndLeavesNoProcess) {
    limits.readTimeout = kFarDeadline;
    makeSessions();
    const auto server = fixture("f", {GetParam().mode});
    sessions->listTools(server);
    const pid_t pid = *sessions->sessionPID("f");
    const auto start = std::chrono::steady_clock::now();
    auto called = std::async(std::launch::async, [&] { return callOnCaller(server); });
    if (GetParam().code == 3) expectTheClockEndsTheWaitAtTheLimit(called);
    const auto outcome = called.get();
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), GetParam().code);
    EXPECT_EQ(outcome.error->message(), GetParam().message);
    // An ended server fails the call at once, not at a deadline.
    if (GetParam().code == 2) {
        EXPECT_LT(std::chrono::steady_clock::now() - start, limits.readTimeout) << "the exit waited out a read deadline";
    }
    EXPECT_EQ(sessions->sessionCount(), 0u);
    expectAllCollected();
    EXPECT_FALSE(processExists(pid));
    // The next call starts a new server, with a new handshake.
    EXPECT_EQ(sessions->listTools(server).size(), 2u);
    EXPECT_NE(sessions->sessionPID("f"), pid);
}

// The silent server's deadline is the default one, on the test's clock: the
// handshake before it has all the real time a loaded machine needs.
INSTANTIATE_TEST_SUITE_P(Failures, MCPSessionsOnCallerFailures,
                         ::testing::Values(FailureCase{"exit-on-call", 2, "MCP process exited"},
                                           FailureCase{"long-line", 4, "MCP stdout line too large"},
                                           FailureCase{"silent-on-call", 3, "MCP tools/call timed out"}),
                         [](const auto& info) {
                             const std::string mode = info.param.mode;
                             return mode == "exit-on-call" ? "Exit" : mode == "long-line" ? "LongLine" : "Silent";
                         });

}  // namespace
}  // namespace velto
