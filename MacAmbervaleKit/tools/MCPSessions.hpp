#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/tools/MCPLineReader.hpp"
#include "MacAmbervaleKit/tools/MCPOutputWatch.hpp"
#include "MacAmbervaleKit/tools/MCPToolArguments.hpp"
#include "platform/StdioChildProcess.hpp"
#include "protocol/wire/AmbervaleMCPCallResult.hpp"
#include "protocol/wire/AmbervaleMCPServer.hpp"
#include "protocol/wire/AmbervaleMCPTool.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

class HostMCPServerStore;

// The running MCP servers, at most one per server id, and the JSON-RPC
// exchanges with them over their standard streams: one request line, then
// lines read until the reply with its id arrives. A server starts on first
// use (through "/bin/bash -lc" in the user's home, with the host's
// environment and the server's stored secrets), is reused, and ends after a
// failed exchange, when dropped, and when it was idle for more than 120 s at
// the start of any exchange.
//
// A server's session may also be ended from any thread (endSession), at
// once, whatever exchanges are queued or under way: each call carries the
// count of its server's ends from when it was made, and one made before an
// end fails without starting the server again.
//
// Everything but endAllChildren, endCount and endSession is called by one
// thread at a time (the proxy's, or a caller's executor in callOpenSession),
// and the proxy's must outlive the sessions: the children are told to die
// with the thread that forked them. An open session's output stays registered with the event loop
// of the last caller that exchanged on it until the session ends, on
// whichever of those threads ends it (no read is under way then), or until
// that loop's context is torn down, which takes the registration back itself.
class MCPSessions {
public:
    // A request's time-out is measured on the clock the sessions are given;
    // each read within it waits real time, at most readTimeout, and then
    // looks whether the server is still running.
    struct Limits {
        std::chrono::milliseconds readTimeout{2000};
        std::chrono::milliseconds requestTimeout{45000};
        Clock::Duration idle = std::chrono::seconds(120);
        // How long endAllChildren waits after SIGTERM before SIGKILL.
        std::chrono::milliseconds exitGrace{2000};
    };
    // How many times endSession has ended a server's session.
    using EndCount = std::uint64_t;

    // The store is read for the server list and a starting server's secrets.
    MCPSessions(std::function<HostMCPServerStore&()> store, Clock& clock, Limits limits);
    ~MCPSessions();
    MCPSessions(const MCPSessions&) = delete;
    MCPSessions& operator=(const MCPSessions&) = delete;

    // Tools of every enabled server in the store's order; a failing server
    // is logged and left out.
    std::vector<AmbervaleMCPTool> allTools();
    // `madeAt`: the server's end count when the call was made (none: now);
    // a call whose server was ended since then fails with code 5.
    std::vector<AmbervaleMCPTool> listTools(const AmbervaleMCPServer& server,
                                            std::optional<EndCount> madeAt = std::nullopt);
    AmbervaleMCPCallResult callTool(const AmbervaleMCPServer& server, const std::string& tool,
                                    const MCPToolArguments& arguments, std::optional<EndCount> madeAt = std::nullopt);
    // The same call on the server's open session, exchanged on the caller's
    // executor: the request is written there and the reply awaited in its
    // event loop, so a call costs no hand-over to another thread. None, with
    // nothing sent, when the server has no open session, some session is due
    // for the idle reap, or the request cannot go out in one write; the
    // caller then takes callTool. Once sent, the bounds and failures are
    // callTool's. The caller holds the sessions exclusively until it ends.
    boost::asio::awaitable<std::optional<AmbervaleMCPCallResult>> callOpenSession(
        AmbervaleMCPServer server, std::string tool, MCPToolArguments arguments,
        std::optional<EndCount> madeAt = std::nullopt);
    void dropSession(const std::string& serverID);
    // Lets go of the sessions endSession ended: their ended processes are
    // collected.
    void dropEndedSessions();
    void closeAll();

    // Safe from any thread. The server's end count, for a call being made;
    // every ended server's, for a call whose server is not known yet.
    EndCount endCount(const std::string& serverID) const;
    std::map<std::string, EndCount> endCounts() const;
    // Safe from any thread, without waiting for the exchanges queued or under
    // way: the server's session counts as ended (calls made before fail, the
    // one under way as soon as it sees its server gone) and its process group
    // gets SIGTERM. The ended session's entry stays until the next exchange
    // or dropEndedSessions.
    void endSession(const std::string& serverID);
    // The same, then SIGKILL after exitGrace, waiting (within a bound) for
    // the server process to be gone; answers whether it is, or none ran.
    bool endSessionAndWait(const std::string& serverID);

    // Safe from any thread: SIGTERM to every running server's group, then
    // SIGKILL to those still running after exitGrace. For a host about to go.
    void endAllChildren();

    std::size_t sessionCount() const { return sessions_.size(); }
    // The server process of an open session.
    std::optional<pid_t> sessionPID(const std::string& serverID) const;

    // "'cmd' 'arg'…": every word single-quoted, its quotes written '\''.
    static std::string commandLine(const std::string& command, const std::vector<std::string>& args);

private:
    struct Session {
        std::shared_ptr<StdioChildProcess> child;
        std::unique_ptr<MCPLineReader> reader;
        // The output in the loop of the last caller that exchanged on it;
        // declared after the child, so it leaves the loop before the
        // child's end closes the descriptor.
        std::unique_ptr<MCPOutputWatch> watch;
        std::int64_t nextID = 1;
        Clock::TimePoint lastUsed{};
        std::string serverID;
        // The server's end count when the session opened.
        EndCount openedAt = 0;
    };
    using Exchange = std::function<Json(Session&)>;
    // A reply's deadline on the clock, shared by the wait and the sleeper
    // that rings it; both run on the caller's executor.
    struct DeadlineAlarm {
        std::stop_source stop;
        bool rang = false;
        bool over = false;
    };

    Json withSession(const AmbervaleMCPServer& server, std::optional<EndCount> madeAt, const Exchange& exchange);
    Session openSession(const AmbervaleMCPServer& server, EndCount count);
    bool hasEnded(const Session& session) const { return endCount(session.serverID) != session.openedAt; }
    // Throws code 5 when the server was ended since `count`.
    void refuseIfEnded(const std::string& serverID, EndCount count) const;
    [[noreturn]] static void throwSessionEnded();
    Json request(Session& session, const std::string& method, Json params);
    // Writes the request line `sent`, whose id is `id`, and waits for its reply.
    Json exchange(Session& session, const std::string& method, std::int64_t id, const std::string& sent);
    boost::asio::awaitable<Json> awaitReply(Session& session, std::int64_t id, std::string method);
    static boost::asio::awaitable<void> ringAtDeadline(Clock& clock, Clock::TimePoint deadline, Session* session,
                                                       std::shared_ptr<DeadlineAlarm> alarm);
    boost::asio::awaitable<std::optional<std::string>> nextLine(Session& session, std::chrono::milliseconds wait);
    // How long the next read may wait: readTimeout, or less when the
    // request's deadline comes sooner.
    std::chrono::milliseconds readWait(Clock::TimePoint deadline) const;
    void writeAll(int fd, const std::string& bytes, Clock::TimePoint deadline, const std::string& method) const;
    static MCPOutputWatch& watchOnCaller(Session& session, const boost::asio::any_io_executor& executor);
    static std::string requestLine(std::int64_t id, const std::string& method, Json params);
    // The reply to the request with that id, when the line is it.
    static std::optional<Json> replyIn(const std::string& line, std::int64_t id);
    // requestLine's "tools/call" line, with the arguments' text spliced in
    // rather than parsed and written again.
    static std::string toolCallLine(std::int64_t id, const std::string& tool, const MCPToolArguments& arguments);
    bool idleSessionDue() const;
    void reapIdleSessions();
    // Lists the child among the running ones (as its server's when none has
    // ended it since `count`); false when one has, and the child is not listed.
    bool track(const std::string& serverID, const std::shared_ptr<StdioChildProcess>& child, EndCount count);
    // Counts an end of the server's session; answers its running process.
    std::shared_ptr<StdioChildProcess> countEnd(const std::string& serverID);

    std::function<HostMCPServerStore&()> store_;
    Clock& clock_;
    const Limits limits_;
    std::map<std::string, Session> sessions_;

    mutable std::mutex liveLock_;
    std::vector<std::weak_ptr<StdioChildProcess>> live_;
    // Under liveLock_: each server's running process and its end count.
    std::map<std::string, std::weak_ptr<StdioChildProcess>> serverChildren_;
    std::map<std::string, EndCount> endCounts_;
};

}  // namespace velto
