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
// Everything but endAllChildren is called by one thread at a time (the
// proxy's, or a caller's executor in callOpenSession), and the proxy's must
// outlive the sessions: the children are told to die with the thread that
// forked them. An open session's output stays registered with the event loop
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

    // The store is read for the server list and a starting server's secrets.
    MCPSessions(std::function<HostMCPServerStore&()> store, Clock& clock, Limits limits);
    ~MCPSessions();
    MCPSessions(const MCPSessions&) = delete;
    MCPSessions& operator=(const MCPSessions&) = delete;

    // Tools of every enabled server in the store's order; a failing server
    // is logged and left out.
    std::vector<AmbervaleMCPTool> allTools();
    std::vector<AmbervaleMCPTool> listTools(const AmbervaleMCPServer& server);
    AmbervaleMCPCallResult callTool(const AmbervaleMCPServer& server, const std::string& tool,
                                    const MCPToolArguments& arguments);
    // The same call on the server's open session, exchanged on the caller's
    // executor: the request is written there and the reply awaited in its
    // event loop, so a call costs no hand-over to another thread. None, with
    // nothing sent, when the server has no open session, some session is due
    // for the idle reap, or the request cannot go out in one write; the
    // caller then takes callTool. Once sent, the bounds and failures are
    // callTool's. The caller holds the sessions exclusively until it ends.
    boost::asio::awaitable<std::optional<AmbervaleMCPCallResult>> callOpenSession(AmbervaleMCPServer server,
                                                                                 std::string tool,
                                                                                 MCPToolArguments arguments);
    void dropSession(const std::string& serverID);
    void closeAll();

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
    };
    using Exchange = std::function<Json(Session&)>;
    // A reply's deadline on the clock, shared by the wait and the sleeper
    // that rings it; both run on the caller's executor.
    struct DeadlineAlarm {
        std::stop_source stop;
        bool rang = false;
        bool over = false;
    };

    Json withSession(const AmbervaleMCPServer& server, const Exchange& exchange);
    Session openSession(const AmbervaleMCPServer& server);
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
    void track(const std::shared_ptr<StdioChildProcess>& child);

    std::function<HostMCPServerStore&()> store_;
    Clock& clock_;
    const Limits limits_;
    std::map<std::string, Session> sessions_;

    std::mutex liveLock_;
    std::vector<std::weak_ptr<StdioChildProcess>> live_;
};

}  // namespace velto
