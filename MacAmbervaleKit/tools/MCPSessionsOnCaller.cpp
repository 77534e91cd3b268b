// MCPSessions' calls exchanged on the caller's executor (callOpenSession).

#include "MacAmbervaleKit/tools/MCPSessions.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/tools/MCPReplyDecoder.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

}  // namespace

// The watch stays with the session from one call to the next, so a wait
// costs one read in the loop; a caller on another loop, or a loop torn down
// since, gets a new one.
MCPOutputWatch& MCPSessions::watchOnCaller(Session& session, const asio::any_io_executor& executor) {
    if (!session.watch || !session.watch->watches(executor)) {
        // First out of the old loop: a loop holds a descriptor only once.
        session.watch.reset();
        session.watch = std::make_unique<MCPOutputWatch>(executor, session.child->standardOutput());
    }
    return *session.watch;
}

asio::awaitable<std::optional<std::string>> MCPSessions::nextLine(Session& session, std::chrono::milliseconds wait) {
    const auto until = Steady::now() + wait;
    MCPLineReader& reader = *session.reader;
    const auto executor = co_await asio::this_coro::executor;
    MCPOutputWatch& watch = watchOnCaller(session, executor);
    for (;;) {
        if (auto line = reader.pendingLine()) co_return line;
        // A dropped line may have others whole behind it.
        if (reader.hasPendingLine()) continue;
        if (reader.atEnd()) co_return std::nullopt;
        const auto got = co_await watch.read(reader.readSpace(), until);
        if (!got) co_return std::nullopt;
        reader.received(*got);
    }
}

asio::awaitable<Json> MCPSessions::awaitReply(Session& session, std::int64_t id, std::string method) {
    const auto deadline = clock_.now() + limits_.requestTimeout;
    // The deadline rings on the sessions' clock, beside the reads, and ends
    // the read under way: the wait ends when the clock says so, not when a
    // read's own time-out happens to look. It is silenced when the wait ends
    // first, whichever way, and after that touches nothing of the session.
    const auto alarm = std::make_shared<DeadlineAlarm>();
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, ringAtDeadline(clock_, deadline, &session, alarm), asio::detached);
    const struct Silence {
        std::shared_ptr<DeadlineAlarm> alarm;
        ~Silence() {
            alarm->over = true;
            alarm->stop.request_stop();
        }
    } silence{alarm};
    while (!alarm->rang && clock_.now() < deadline) {
        if (hasEnded(session)) throwSessionEnded();
        const auto wait = readWait(deadline);
        const auto line = co_await nextLine(session, wait);
        if (line) {
            if (auto reply = replyIn(*line, id)) co_return std::move(*reply);
            continue;
        }
        bool ended = session.child->hasEnded();
        if (!ended && session.reader->atEnd()) {
            // The output closed first: the end of the child follows, waited for
            // on a worker since the event loop must not block.
            auto child = session.child;
            ended = co_await BlockingWork::runAlone([child, wait] { return child->waitForEnd(wait); });
        }
        if (ended) throw Error("MCPProxy", 2, "MCP process exited");
    }
    throw Error("MCPProxy", 3, "MCP " + method + " timed out");
}

asio::awaitable<void> MCPSessions::ringAtDeadline(Clock& clock, Clock::TimePoint deadline, Session* session,
                                                  std::shared_ptr<DeadlineAlarm> alarm) {
    const bool due = co_await clock.sleep(deadline - clock.now(), alarm->stop.get_token());
    if (!due || alarm->over) co_return;
    alarm->rang = true;
    if (session->watch) session->watch->cancelRead();
}

asio::awaitable<std::optional<AmbervaleMCPCallResult>> MCPSessions::callOpenSession(
    AmbervaleMCPServer server, std::string tool, MCPToolArguments arguments, std::optional<EndCount> madeAt) {
    const EndCount count = madeAt.value_or(endCount(server.id));
    refuseIfEnded(server.id, count);
    const auto found = sessions_.find(server.id);
    if (found == sessions_.end() || idleSessionDue() || hasEnded(found->second)) co_return std::nullopt;
    Session& session = found->second;
    const std::string line = toolCallLine(session.nextID, tool, arguments);
    // A pipe takes up to PIPE_BUF bytes whole or not at all, so a full pipe
    // leaves nothing half sent for callTool to trip over.
    if (line.size() > PIPE_BUF) co_return std::nullopt;
    ssize_t put;
    while ((put = ::write(session.child->standardInput(), line.data(), line.size())) < 0 && errno == EINTR) {
    }
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) co_return std::nullopt;
    const int writeError = put < 0 ? errno : 0;
    Json reply;
    try {
        if (writeError != 0) {
            throw Error("POSIX", writeError, std::string("Cannot write to the MCP server: ") + std::strerror(writeError));
        }
        reply = co_await awaitReply(session, session.nextID++, "tools/call");
        session.lastUsed = clock_.now();
    } catch (...) {
        dropSession(server.id);
        refuseIfEnded(server.id, count);
        throw;
    }
    co_return MCPReplyDecoder::decodeToolsCall(reply);
}

}  // namespace velto
