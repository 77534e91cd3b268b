#include "MacAmbervaleKit/tools/MCPSessions.hpp"
#include "platform/PollTimeout.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/tools/HostMCPServerStore.hpp"
#include "MacAmbervaleKit/tools/MCPReplyDecoder.hpp"
#include "MacAmbervaleKit/tools/MCPStandardErrorLog.hpp"
#include "platform/ProcessRunner.hpp"
#include "platform/ProcessSignals.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

using Steady = std::chrono::steady_clock;

constexpr const char* kMCPProxyDomain = "MCPProxy";
constexpr std::size_t kStandardErrorChunk = 4096;
constexpr std::size_t kLoggedCharacters = 500;
// How long a partial stderr line waits for its end before it is shown.
constexpr int kPartialLinePause = 250;
// How long an ended session's server may take to go after its SIGKILL.
constexpr std::chrono::milliseconds kGoneAfterKill{10000};

void logMCP(const std::string& message) { AmbervaleFileLogger::logLine(message, "mcp"); }

std::string singleQuoted(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::filesystem::path homeFolder() {
    const char* home = std::getenv("HOME");
    return home && *home ? std::filesystem::path(home) : std::filesystem::path("/");
}

// Logs what a server writes to its standard error, line by line, secrets
// redacted; a partial line shows once the server has paused for a moment.
// Ends with the stream.
void logStandardError(int fd, std::string serverName, std::vector<std::string> secrets) {
    MCPStandardErrorLog lines(std::move(secrets), kLoggedCharacters, [&serverName](const std::string& entry) {
        logMCP("mcp stderr [" + serverName + "]: " + entry);
    });
    std::string chunk(kStandardErrorChunk, '\0');
    // After a pause's flush only a possible secret's start is left, which
    // waits for more bytes rather than waking the thread every pause.
    bool flushed = false;
    for (;;) {
        pollfd readable{fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, lines.hasPending() && !flushed ? kPartialLinePause : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            lines.flush();
            flushed = true;
            continue;
        }
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;
        lines.take(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
        flushed = false;
    }
    lines.finish();
    ::close(fd);
}

Json handshakeParams() {
    return Json{{"protocolVersion", "2024-11-05"},
                {"capabilities", Json::object()},
                {"clientInfo", {{"name", "VeltoMacAmbervale"}, {"version", "1.0"}}}};
}

}  // namespace

MCPSessions::MCPSessions(std::function<HostMCPServerStore&()> store, Clock& clock, Limits limits)
    : store_(std::move(store)), clock_(clock), limits_(limits) {
    ProcessSignals::ignoreSIGPIPE();
}

MCPSessions::~MCPSessions() { closeAll(); }

std::string MCPSessions::commandLine(const std::string& command, const std::vector<std::string>& args) {
    std::string line = singleQuoted(command);
    for (const auto& arg : args) line += " " + singleQuoted(arg);
    return line;
}

std::chrono::milliseconds MCPSessions::readWait(Clock::TimePoint deadline) const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_.now());
    return std::clamp(left, std::chrono::milliseconds::zero(), limits_.readTimeout);
}

// The whole line into the server's input, waiting for room until the
// deadline: a server that stops reading cannot hold the proxy for longer.
void MCPSessions::writeAll(int fd, const std::string& bytes, Clock::TimePoint deadline,
                           const std::string& method) const {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (put > 0) {
            written += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno != EAGAIN) {
            throw Error("POSIX", errno, std::string("Cannot write to the MCP server: ") + std::strerror(errno));
        }
        if (clock_.now() >= deadline) throw Error(kMCPProxyDomain, 3, "MCP " + method + " timed out");
        pollfd room{fd, POLLOUT, 0};
        ::poll(&room, 1, static_cast<int>(readWait(deadline).count()));
    }
}

std::optional<pid_t> MCPSessions::sessionPID(const std::string& serverID) const {
    const auto found = sessions_.find(serverID);
    if (found == sessions_.end()) return std::nullopt;
    return found->second.child->pid();
}

bool MCPSessions::track(const std::string& serverID, const std::shared_ptr<StdioChildProcess>& child,
                        EndCount count) {
    std::lock_guard guard(liveLock_);
    // Checked under the lock an end takes: an end either finds the child
    // listed and signals it, or came first and is seen here.
    const auto counted = endCounts_.find(serverID);
    if ((counted == endCounts_.end() ? 0 : counted->second) != count) return false;
    std::erase_if(live_, [](const auto& weak) { return weak.expired(); });
    std::erase_if(serverChildren_, [](const auto& entry) { return entry.second.expired(); });
    live_.push_back(child);
    serverChildren_[serverID] = child;
    return true;
}

MCPSessions::EndCount MCPSessions::endCount(const std::string& serverID) const {
    std::lock_guard guard(liveLock_);
    const auto counted = endCounts_.find(serverID);
    return counted == endCounts_.end() ? 0 : counted->second;
}

std::map<std::string, MCPSessions::EndCount> MCPSessions::endCounts() const {
    std::lock_guard guard(liveLock_);
    return endCounts_;
}

void MCPSessions::throwSessionEnded() {
    throw Error(kMCPProxyDomain, 5, "MCP server stopped: it was removed or changed while the call was under way");
}

void MCPSessions::refuseIfEnded(const std::string& serverID, EndCount count) const {
    if (endCount(serverID) != count) throwSessionEnded();
}

std::shared_ptr<StdioChildProcess> MCPSessions::countEnd(const std::string& serverID) {
    std::shared_ptr<StdioChildProcess> child;
    {
        std::lock_guard guard(liveLock_);
        ++endCounts_[serverID];
        if (const auto found = serverChildren_.find(serverID); found != serverChildren_.end()) {
            child = found->second.lock();
            serverChildren_.erase(found);
        }
    }
    if (child) logMCP("mcp session ended id=" + UnicodeText::characterPrefix(serverID, 8));
    return child;
}

void MCPSessions::endSession(const std::string& serverID) {
    if (const auto child = countEnd(serverID)) child->signalGroup(SIGTERM);
}

bool MCPSessions::endSessionAndWait(const std::string& serverID) {
    const auto child = countEnd(serverID);
    if (!child) return true;
    child->signalGroup(SIGTERM);
    // What is left of its group after the leader went gets its SIGKILL from
    // the reaper once the session lets go of it.
    if (child->waitForEnd(limits_.exitGrace)) return true;
    child->signalGroup(SIGKILL);
    if (child->waitForEnd(kGoneAfterKill)) return true;
    logMCP("mcp server of id=" + UnicodeText::characterPrefix(serverID, 8) + " still runs after its SIGKILL");
    return false;
}

MCPSessions::Session MCPSessions::openSession(const AmbervaleMCPServer& server, EndCount count) {
    auto environment = ProcessRunner::inheritedEnvironment();
    const auto secrets = store_().environment(server.id);
    std::vector<std::string> values;
    for (const auto& [name, value] : secrets) {
        environment[name] = value;
        values.push_back(value);
    }
    Session session;
    session.serverID = server.id;
    session.openedAt = count;
    session.child = StdioChildProcess::start(StdioChildProcess::Options{
        .argv = {"/bin/bash", "-lc", commandLine(server.command, server.args)},
        .environment = std::move(environment),
        .workingDirectory = homeFolder()});
    // Ended while it started: the session's end takes the child along.
    if (!track(server.id, session.child, count)) throwSessionEnded();
    std::thread(logStandardError, session.child->takeStandardError(), server.name, std::move(values)).detach();
    session.reader = std::make_unique<MCPLineReader>(session.child->standardOutput());
    session.lastUsed = clock_.now();
    // A failure here destroys the session, which ends the half-started server.
    request(session, "initialize", handshakeParams());
    const Json initialized{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", Json::object()}};
    writeAll(session.child->standardInput(), writeCompactJSON(initialized) + "\n",
             clock_.now() + limits_.requestTimeout, "notifications/initialized");
    logMCP("mcp spawn ok server=" + server.name + " id=" + UnicodeText::characterPrefix(server.id, 8));
    return session;
}

std::string MCPSessions::requestLine(std::int64_t id, const std::string& method, Json params) {
    const Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    return writeCompactJSON(message) + "\n";
}

std::string MCPSessions::toolCallLine(std::int64_t id, const std::string& tool, const MCPToolArguments& arguments) {
    const std::string name = writeCompactJSON(Json(tool));
    const std::string head = R"({"id":)" + std::to_string(id) +
                             R"(,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":)";
    std::string line;
    line.reserve(head.size() + arguments.text().size() + name.size() + 12);
    line += head;
    line += arguments.text();
    line += R"(,"name":)";
    line += name;
    line += "}}\n";
    return line;
}

std::optional<Json> MCPSessions::replyIn(const std::string& line, std::int64_t id) {
    Json message;
    try {
        message = parseJSON(line);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!message.is_object() || MCPReplyDecoder::isNotification(message)) return std::nullopt;
    if (!MCPReplyDecoder::matchesID(message, id)) return std::nullopt;
    return message;
}

Json MCPSessions::request(Session& session, const std::string& method, Json params) {
    const std::int64_t id = session.nextID++;
    return exchange(session, method, id, requestLine(id, method, std::move(params)));
}

Json MCPSessions::exchange(Session& session, const std::string& method, std::int64_t id, const std::string& sent) {
    const auto deadline = clock_.now() + limits_.requestTimeout;
    writeAll(session.child->standardInput(), sent, deadline, method);
    while (clock_.now() < deadline) {
        if (hasEnded(session)) throwSessionEnded();
        const auto wait = readWait(deadline);
        const auto line = session.reader->readLine(wait);
        if (!line) {
            // A closed output gives no line at once; the child's end then
            // decides, waited for rather than polled.
            const bool ended = session.reader->atEnd() ? session.child->waitForEnd(wait) : session.child->hasEnded();
            if (ended) throw Error(kMCPProxyDomain, 2, "MCP process exited");
            continue;
        }
        if (auto reply = replyIn(*line, id)) return std::move(*reply);
    }
    throw Error(kMCPProxyDomain, 3, "MCP " + method + " timed out");
}

bool MCPSessions::idleSessionDue() const {
    const auto now = clock_.now();
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [&](const auto& entry) { return now - entry.second.lastUsed > limits_.idle; });
}

// The ended sessions go with the idle ones.
void MCPSessions::reapIdleSessions() {
    const auto now = clock_.now();
    std::erase_if(sessions_, [&](const auto& entry) {
        return now - entry.second.lastUsed > limits_.idle || hasEnded(entry.second);
    });
}

void MCPSessions::dropEndedSessions() {
    std::erase_if(sessions_, [&](const auto& entry) { return hasEnded(entry.second); });
}

Json MCPSessions::withSession(const AmbervaleMCPServer& server, std::optional<EndCount> madeAt,
                              const Exchange& exchange) {
    const EndCount count = madeAt.value_or(endCount(server.id));
    refuseIfEnded(server.id, count);
    reapIdleSessions();
    if (!sessions_.contains(server.id)) sessions_.emplace(server.id, openSession(server, count));
    const auto found = sessions_.find(server.id);
    if (found == sessions_.end()) throw Error(kMCPProxyDomain, 1, "Failed to open MCP session");
    try {
        Json result = exchange(found->second);
        found->second.lastUsed = clock_.now();
        return result;
    } catch (...) {
        dropSession(server.id);
        // Whatever the exchange saw of it, the server went because it was ended.
        refuseIfEnded(server.id, count);
        throw;
    }
}

std::vector<AmbervaleMCPTool> MCPSessions::listTools(const AmbervaleMCPServer& server,
                                                     std::optional<EndCount> madeAt) {
    const Json reply =
        withSession(server, madeAt, [this](Session& s) { return request(s, "tools/list", Json::object()); });
    return MCPReplyDecoder::decodeToolsList(server, reply);
}

std::vector<AmbervaleMCPTool> MCPSessions::allTools() {
    std::vector<AmbervaleMCPTool> tools;
    for (const auto& server : store_().list()) {
        if (!server.enabled) continue;
        try {
            auto listed = listTools(server);
            std::move(listed.begin(), listed.end(), std::back_inserter(tools));
        } catch (const std::exception& failure) {
            logMCP("mcp.tools failed server=" + server.name + ": " + failure.what());
        }
    }
    return tools;
}

AmbervaleMCPCallResult MCPSessions::callTool(const AmbervaleMCPServer& server, const std::string& tool,
                                             const MCPToolArguments& arguments, std::optional<EndCount> madeAt) {
    const Json reply = withSession(server, madeAt, [&](Session& s) {
        const std::int64_t id = s.nextID++;
        return exchange(s, "tools/call", id, toolCallLine(id, tool, arguments));
    });
    return MCPReplyDecoder::decodeToolsCall(reply);
}

void MCPSessions::dropSession(const std::string& serverID) { sessions_.erase(serverID); }

void MCPSessions::closeAll() { sessions_.clear(); }

void MCPSessions::endAllChildren() {
    std::vector<std::shared_ptr<StdioChildProcess>> running;
    {
        std::lock_guard guard(liveLock_);
        for (const auto& weak : live_) {
            if (auto child = weak.lock()) running.push_back(std::move(child));
        }
    }
    for (const auto& child : running) child->signalGroup(SIGTERM);
    const auto deadline = Steady::now() + limits_.exitGrace;
    for (const auto& child : running) {
        child->waitForEnd(std::chrono::milliseconds(pollMillisecondsUntil(deadline)));
        // Unconditionally: the leader may have gone while others of its group
        // stay, and its unreaped entry still reserves the group's id.
        child->signalGroup(SIGKILL);
    }
}

}  // namespace velto
