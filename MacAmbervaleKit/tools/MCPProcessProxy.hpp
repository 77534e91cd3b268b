#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/tools/MCPExchangeGate.hpp"
#include "MacAmbervaleKit/tools/MCPSessions.hpp"

namespace velto {

// The host's MCP servers behind the agent port: exchanges run one at a time
// for all servers together, so two requests never share a session or an id.
// Servers start, and lists and calls that need a start or the disk run, on
// one thread of the proxy's own; the caller's coroutine resumes on its own
// executor. A drop ends a session from the caller's side, queued behind
// nothing. A call to a running server whose record the store has
// fresh in memory is exchanged on the caller's executor instead, when no
// other exchange is under way: the request is written there and the reply
// resumes the call straight from that executor's event loop, with no thread
// to wake on the way in or out. The thread lives as long as the proxy (for
// the shared proxy, as long as the host), since the servers die with it.
class MCPProcessProxy {
public:
    // Without a store the host's own is used, first reached on the proxy's thread.
    explicit MCPProcessProxy(HostMCPServerStore* store = nullptr, Clock& clock = SystemClock::shared(),
                             MCPSessions::Limits limits = {});
    ~MCPProcessProxy();
    MCPProcessProxy(const MCPProcessProxy&) = delete;
    MCPProcessProxy& operator=(const MCPProcessProxy&) = delete;

    static MCPProcessProxy& shared();
    // The shared proxy when something has made it; none otherwise.
    static MCPProcessProxy* sharedIfMade();

    boost::asio::awaitable<std::vector<AmbervaleMCPTool>> allTools();
    boost::asio::awaitable<std::vector<AmbervaleMCPTool>> listTools(AmbervaleMCPServer server);
    boost::asio::awaitable<AmbervaleMCPCallResult> callTool(AmbervaleMCPServer server, std::string tool,
                                                           MCPToolArguments arguments);
    // The tool of the stored server with that id or name: on the caller's
    // executor as above, else in one job on the proxy's thread (no worker hop
    // for the lookup); none when the store has no such server or it is disabled.
    boost::asio::awaitable<std::optional<AmbervaleMCPCallResult>> callStoredTool(std::string serverKey,
                                                                                std::string tool,
                                                                                MCPToolArguments arguments);
    // Ends the server's session at once, without queueing behind the
    // exchanges queued or under way: its process group gets SIGTERM (SIGKILL
    // 2 s later), the call under way fails as soon as the server is gone,
    // and the calls made before fail in their turn without starting it
    // again; calls made after start it afresh. Resumes once the server
    // process is gone (within a bound).
    boost::asio::awaitable<void> dropSession(std::string serverID);
    // The same without waiting for the server to go (the session's end
    // sends its SIGKILL later).
    void dropSessionSoon(std::string serverID);
    // The same as dropSession, the calling thread (never the proxy's own)
    // waiting until the server process is gone.
    void dropSessionAndWait(std::string serverID);
    // For a host about to go, from any thread: every server gets SIGTERM, and
    // SIGKILL at most 2 s later; the table empties once the proxy is free.
    void closeAll();

private:
    HostMCPServerStore& store() const;
    // The work as a job for the proxy's thread that holds the gate while it runs.
    template <class F>
    auto exclusive(F work) {
        return [this, work = std::move(work)]() mutable {
            const auto hold = gate_.acquire();
            return work();
        };
    }
    void forgetEndedSessions();
    boost::asio::awaitable<std::optional<AmbervaleMCPCallResult>> callOnCaller(const std::string& serverKey,
                                                                              const std::string& tool,
                                                                              const MCPToolArguments& arguments);

    HostMCPServerStore* store_;
    MCPExchangeGate gate_;
    boost::asio::thread_pool thread_{1};
    MCPSessions sessions_;
};

}  // namespace velto
