#include "MacAmbervaleKit/tools/MCPProcessProxy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "MacAmbervaleKit/tools/HostMCPServerStore.hpp"
#include "platform/UniqueFd.hpp"
#include "protocol/wire/Error.hpp"
#include "support/FakeSecretStore.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

// A guard against a hang, far beyond what any step takes on a loaded machine.
constexpr auto kGuard = 60s;

// An MCP server that answers the handshake and tools/list and, as "mute",
// never a tool call; as "pid" it answers a call with its process id. It
// reports its pid and each call it leaves unanswered on the report FIFO.
constexpr const char* kStandInServer = R"(import json, os, sys
report = open(sys.argv[1], "w", buffering=1)
report.write("pid %d\n" % os.getpid())
for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    method = message.get("method")
    if method == "initialize":
        result = {"protocolVersion": "2024-11-05", "capabilities": {}, "serverInfo": {"name": "stand-in", "version": "1"}}
    elif method == "tools/list":
        result = {"tools": []}
    elif sys.argv[2] == "mute":
        report.write("call\n")
        continue
    else:
        result = {"content": [{"type": "text", "text": str(os.getpid())}]}
    print(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}), flush=True)
)";

struct CallOutcome {
    bool done = false;
    std::optional<AmbervaleMCPCallResult> result;
    std::optional<Error> error;
};

class MCPProcessProxyTests : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("HOME")) savedHome = old;
        ::setenv("HOME", home.path().c_str(), 1);
        std::ofstream(dir / "server.py") << kStandInServer;
        ASSERT_EQ(::mkfifo((dir / "report").c_str(), 0600), 0);
        // Read and write: the FIFO never reads as ended between servers.
        report.reset(::open((dir / "report").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(report);
    }
    void TearDown() override {
        if (savedHome) ::setenv("HOME", savedHome->c_str(), 1);
    }

    AmbervaleMCPServer standIn(const std::string& id, const std::string& mode) {
        AmbervaleMCPServer server;
        server.id = id;
        server.name = "Stand-in " + id;
        server.command = "/usr/bin/python3";
        server.args = {(dir / "server.py").string(), (dir / "report").string(), mode};
        server.enabled = true;
        return store.save(server, std::nullopt);
    }

    // The stand-ins' next report line, waited for.
    std::string nextReport() {
        for (;;) {
            if (const auto end = reported.find('\n'); end != std::string::npos) {
                std::string line = reported.substr(0, end);
                reported.erase(0, end + 1);
                return line;
            }
            pollfd readable{report.get(), POLLIN, 0};
            if (::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())) != 1) {
                return "no report within the guard";
            }
            char chunk[256];
            const ssize_t got = ::read(report.get(), chunk, sizeof chunk);
            if (got > 0) reported.append(chunk, static_cast<std::size_t>(got));
        }
    }

    static UniqueFd processHandle(const std::string& pidLine) {
        if (!pidLine.starts_with("pid ")) return UniqueFd();
        return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(pidLine.substr(4)), 0)));
    }

    static bool gone(const UniqueFd& pidfd) {
        pollfd ended{pidfd.get(), POLLIN, 0};
        return ::poll(&ended, 1, 0) == 1;
    }

    template <class Awaitable>
    static void spawnCall(boost::asio::io_context& loop, Awaitable call, CallOutcome& outcome) {
        boost::asio::co_spawn(loop, std::move(call), [&outcome](std::exception_ptr failure, auto result) {
            outcome.done = true;
            if constexpr (std::is_same_v<decltype(result), AmbervaleMCPCallResult>) {
                outcome.result = std::move(result);
            } else {
                outcome.result = std::move(result).value_or(AmbervaleMCPCallResult{false, "no server", true});
            }
            try {
                if (failure) std::rethrow_exception(failure);
            } catch (const Error& error) {
                outcome.result.reset();
                outcome.error = error;
            }
        });
    }

    AmbervaleMCPCallResult call(const AmbervaleMCPServer& server) {
        boost::asio::io_context loop;
        CallOutcome outcome;
        spawnCall(loop, proxy.callTool(server, "echo", MCPToolArguments("{}")), outcome);
        loop.run_for(kGuard);
        if (outcome.error) return {false, outcome.error->message(), true};
        return outcome.result.value_or(AmbervaleMCPCallResult{false, "no answer within the guard", true});
    }

    test::TempDir dir;
    test::TempDir home;
    std::optional<std::string> savedHome;
    UniqueFd report;
    std::string reported;
    // Never moved on: no call's time-out can fire while a test runs.
    ManualClock clock;
    FakeSecretStore secrets;
    HostMCPServerStore store{dir.path(), secrets, clock};
    // A wait behind a call would outlast the guard many times over.
    MCPProcessProxy proxy{&store, clock, MCPSessions::Limits{.requestTimeout = std::chrono::hours(1)}};
};

enum class DropKind { andWait, awaited };

class MCPProcessProxyDrops : public MCPProcessProxyTests, public ::testing::WithParamInterface<DropKind> {
protected:
    // Drops the session on the test's thread, or awaited in a loop of its
    // own; answers whether the drop returned within the guard.
    bool drop(const std::string& serverID) {
        if (GetParam() == DropKind::andWait) {
            // Kept: a future of std::async waits for its work as it goes.
            dropping = std::async(std::launch::async, [this, serverID] { proxy.dropSessionAndWait(serverID); });
            return dropping.wait_for(kGuard) == std::future_status::ready;
        }
        boost::asio::io_context dropLoop;
        bool dropped = false;
        boost::asio::co_spawn(dropLoop, proxy.dropSession(serverID),
                              [&dropped](std::exception_ptr failure) { dropped = !failure; });
        dropLoop.run_for(kGuard);
        return dropped;
    }

    std::future<void> dropping;
};

// A server that never answers: one call on it holds the proxy (on the
// caller's loop), two more wait for their turn. The drop returns at once
// with the server gone, and only then do the calls end, each with the
// drop's error rather than at a time-out (which the clock never reaches).
TEST_P(MCPProcessProxyDrops, ADropEndsTheServerAtOnceAndFailsTheCallsQueuedOnIt) {
    const auto server = standIn("mute", "mute");
    {
        boost::asio::io_context opening;
        bool listed = false;
        boost::asio::co_spawn(opening, proxy.listTools(server), [&listed](std::exception_ptr failure, auto) {
            listed = !failure;
        });
        opening.run_for(kGuard);
        ASSERT_TRUE(listed);
    }
    const UniqueFd pidfd = processHandle(nextReport());
    ASSERT_TRUE(pidfd);
    store.list();  // fresh in memory: the first call may go on its caller's loop

    boost::asio::io_context loop;
    std::vector<CallOutcome> outcomes(3);
    spawnCall(loop, proxy.callStoredTool("mute", "echo", MCPToolArguments("{}")), outcomes[0]);
    for (std::size_t queued = 1; queued < outcomes.size(); ++queued) {
        spawnCall(loop, proxy.callTool(server, "echo", MCPToolArguments("{}")), outcomes[queued]);
    }
    // Every call has sent its request or waits for its turn.
    while (loop.poll() > 0) {
    }
    ASSERT_EQ(nextReport(), "call");

    ASSERT_TRUE(drop("mute")) << "the drop waited behind the calls";
    EXPECT_TRUE(gone(pidfd)) << "the drop returned with the server still running";

    loop.restart();
    loop.run_for(kGuard);
    for (const auto& outcome : outcomes) {
        ASSERT_TRUE(outcome.done) << "a call outlasted the drop";
        ASSERT_TRUE(outcome.error) << (outcome.result ? outcome.result->text : "");
        EXPECT_EQ(outcome.error->domain(), "MCPProxy");
        EXPECT_EQ(outcome.error->code(), 5);
        EXPECT_EQ(outcome.error->message(),
                  "MCP server stopped: it was removed or changed while the call was under way");
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, MCPProcessProxyDrops, ::testing::Values(DropKind::andWait, DropKind::awaited),
                         [](const auto& info) { return info.param == DropKind::andWait ? "AndWait" : "Awaited"; });

// What the MCP delete and save paths rely on: once dropped, the server's next
// call starts a new process (with the record as it is then).
TEST_F(MCPProcessProxyTests, ACallAfterADropStartsTheServerAfresh) {
    const auto server = standIn("answers", "pid");
    const auto first = call(server);
    ASSERT_FALSE(first.isError) << first.text;
    const UniqueFd pidfd = processHandle(nextReport());
    ASSERT_TRUE(pidfd);
    proxy.dropSessionAndWait("answers");
    EXPECT_TRUE(gone(pidfd));
    const auto second = call(server);
    ASSERT_FALSE(second.isError) << second.text;
    EXPECT_NE(second.text, first.text);
    EXPECT_EQ(nextReport(), "pid " + second.text);
}

}  // namespace
}  // namespace velto
