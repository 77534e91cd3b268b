// MCPSessions' calls exchanged on the caller's executor (callOpenSession).

#include "MacAmbervaleKit/tools/MCPSessions.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
using namespace std::chrono_literals;

// A session's output watched by the event loop, given back unclosed however
// the wait ends, even when the loop is torn down with the wait pending: the
// session closes it.
struct BorrowedDescriptor {
    BorrowedDescriptor(const asio::any_io_executor& executor, int fd) : stream(executor, fd) {}
    ~BorrowedDescriptor() { stream.release(); }
    asio::posix::stream_descriptor stream;
};

// Whether the descriptor has bytes (or its end) to read before `until`,
// waited for in the executor's own event loop.
asio::awaitable<bool> readable(int fd, Steady::time_point until) {
    auto executor = co_await asio::this_coro::executor;
    // Shared with the timer's handler, which may still be queued when this returns.
    auto borrowed = std::make_shared<BorrowedDescriptor>(executor, fd);
    auto timedOut = std::make_shared<bool>(false);
    asio::steady_timer timer(executor, until);
    timer.async_wait([borrowed, timedOut](boost::system::error_code error) {
        if (error) return;
        *timedOut = true;
        boost::system::error_code ignored;
        borrowed->stream.cancel(ignored);
    });
    boost::system::error_code error;
    co_await borrowed->stream.async_wait(asio::posix::descriptor_base::wait_read,
                                         asio::redirect_error(asio::use_awaitable, error));
    timer.cancel();
    // Now, not when the timer's handler lets go: the next wait watches the
    // same descriptor, which the loop can hold only once.
    borrowed->stream.release();
    co_return !*timedOut && !error;
}

}  // namespace

asio::awaitable<std::optional<std::string>> MCPSessions::nextLine(Session& session, std::chrono::milliseconds wait) {
    const auto until = Steady::now() + wait;
    MCPLineReader& reader = *session.reader;
    for (;;) {
        if (auto line = reader.readLine(0ms)) co_return line;
        // A dropped line may have others whole behind it.
        if (reader.hasPendingLine()) continue;
        if (reader.atEnd()) co_return std::nullopt;
        const bool ready = co_await readable(session.child->standardOutput(), until);
        if (!ready) co_return std::nullopt;
    }
}

asio::awaitable<Json> MCPSessions::awaitReply(Session& session, std::int64_t id, std::string method) {
    const auto deadline = Steady::now() + limits_.requestTimeout;
    while (Steady::now() < deadline) {
        const auto wait =
            std::min(limits_.readTimeout, std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()));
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
            ended = co_await BlockingWork::run([child, wait] { return child->waitForEnd(wait); });
        }
        if (ended) throw Error("MCPProxy", 2, "MCP process exited");
    }
    throw Error("MCPProxy", 3, "MCP " + method + " timed out");
}

asio::awaitable<std::optional<AmbervaleMCPCallResult>> MCPSessions::callOpenSession(AmbervaleMCPServer server,
                                                                                   std::string tool,
                                                                                   std::string argumentsJSON) {
    const auto found = sessions_.find(server.id);
    if (found == sessions_.end() || idleSessionDue()) co_return std::nullopt;
    Session& session = found->second;
    const std::string line = requestLine(session.nextID, "tools/call", callParams(tool, argumentsJSON));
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
        throw;
    }
    co_return MCPReplyDecoder::decodeToolsCall(reply);
}

}  // namespace velto
