#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"

#include <algorithm>
#include <regex>

#include <unistd.h>

#include "MacAmbervaleKit/agent/AmbervaleAgentServerMethodContext.hpp"
#include "MacAmbervaleKit/core/QuietMemoryTrim.hpp"
#include "MacAmbervaleKit/core/LogLineText.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/core/AmbervaleClientPresenceStore.hpp"
#include "MacAmbervaleKit/core/AmbervaleCrashGuard.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/isolation/DisarmedTeamIsolation.hpp"
#include "MacAmbervaleKit/tools/ScriptsRunner.hpp"
#include "protocol/wire/AmbervaleFraming.hpp"
#include "protocol/wire/AmbervaleRPCResponse.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

namespace asio = boost::asio;

constexpr const char* kAgentErrorDomain = "AmbervaleAgent";

// Each connection is a party of the shared workers, and their thread bound
// leaves one thread for every party that can ask at once.
static_assert(AmbervaleAgentServer::ConnectionLimits{}.maxConnections < BlockingWork::partiesAtOnce);


std::string describeError(const std::exception& error) { return error.what(); }

std::string requestLine(const AmbervaleRPCRequest& request) {
    return "RPC \xE2\x86\x90 " + LogLineText::clientText(request.method) + " id=" + LogLineText::shortID(request.id);
}

// The parser quotes the text around the point where it gave up; that text may
// hold the request's PIN or a ticket, which must not reach the log.
std::string describeDecodingFailure(const std::exception& error) {
    std::string description = describeError(error);
    const auto quoted = description.find("; last read: ");
    if (quoted == std::string::npos) return description;
    const std::string tail = description.substr(quoted);
    const auto expected = tail.rfind("; expected ");
    return description.substr(0, quoted) + (expected == std::string::npos ? "" : tail.substr(expected));
}

void closeQuietly(asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

std::optional<std::uint16_t> portOf(const std::shared_ptr<AmbervaleTCPListener>& listener) {
    if (!listener) return std::nullopt;
    return listener->port();
}

}  // namespace

AmbervaleAgentServer::AmbervaleAgentServer(MainActor& actor, std::filesystem::path projectsRoot,
                                           std::uint16_t port, std::shared_ptr<ITeamIsolation> isolation)
    : projectsRoot(std::move(projectsRoot)),
      port(port),
      actor_(actor),
      gates_(isolation ? isolation : std::make_shared<DisarmedTeamIsolation>()),
      methodContext_({gates_, this->projectsRoot, this->port, sshPort, clock, methodServices,
                      [this] { return boundPort(); }},
                     isolation),
      dispatcher_(gates_, methodContext_) {}

AmbervaleAgentServer::~AmbervaleAgentServer() { teardown(); }

void AmbervaleAgentServer::setVerifyPairingPIN(AmbervaleLanAuth::VerifyPIN verify) {
    gates_.setVerifyPairingPIN(std::move(verify));
}

// ---- Lifecycle -------------------------------------------------------------

void AmbervaleAgentServer::start() {
    stop();
    startListening();
}

void AmbervaleAgentServer::startListening() {
    gates_.setClock(*clock);
    startAgentListener();
}

void AmbervaleAgentServer::startAgentListener() {
    try {
        listener_ = AmbervaleTCPListener::open(actor_.context(), listenHost, port, kAgentErrorDomain);
    } catch (const Error& error) {
        // A taken port is the listener failing before it was ready: the
        // failure is published like any other, and start reports it too.
        listenerStateChanged(AmbervaleTCPListener::Failed{error.message()});
        throw;
    }
    const std::weak_ptr<AmbervaleAgentServer> weak = weak_from_this();
    listener_->start(
        [weak](asio::ip::tcp::socket socket) {
            if (auto server = weak.lock()) server->accept(std::move(socket));
        },
        [weak](const AmbervaleTCPListener::State& state) {
            if (auto server = weak.lock()) server->listenerStateChanged(state);
        });
}

void AmbervaleAgentServer::stop() {
    isListening.set(false);
    logAgent("agent stop (connections=" + std::to_string(connections_.size()) + ")");
    teardown();
    // Their clients are gone with the connections; nothing would collect them.
    ScriptsRunner::endRunningScripts();
    if (presenceStore) {
        for (const auto& [connection, presenceID] : connectionPresenceIDs_) {
            presenceStore->leave(presenceID, presenceStanding(connection));
        }
    }
    connectionPresenceIDs_.clear();
    isListening.set(false);
}

// Claims stay: each cancelled connection's read ends with an error, and the
// end of that connection drops them.
void AmbervaleAgentServer::teardown() {
    ++acceptRun_;
    if (listener_) listener_->cancel();
    listener_.reset();
    for (const auto& connection : connections_) connection->cancel();
    connections_.clear();
}

void AmbervaleAgentServer::listenerStateChanged(const AmbervaleTCPListener::State& state) {
    if (std::holds_alternative<AmbervaleTCPListener::Ready>(state)) {
        isListening.set(true);
        lastError.set(std::nullopt);
        logAgent("agent listener ready :" + std::to_string(listener_ ? listener_->port() : port));
        return;
    }
    const std::string& description = std::get<AmbervaleTCPListener::Failed>(state).description;
    lastError.set(description);
    const bool wasListening = isListening.value();
    isListening.set(false);
    AmbervaleCrashGuard::log("agent listener failed: " + description, "crash");
    logAgent("agent listener failed: " + description);
    if (wasListening && onUnexpectedStop) onUnexpectedStop();
}

std::optional<std::uint16_t> AmbervaleAgentServer::boundPort() const { return portOf(listener_); }

// ---- Connections -----------------------------------------------------------

std::string AmbervaleAgentServer::presenceLabel(const std::string& endpointText) {
    static const std::regex dottedQuad(R"([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+)");
    std::smatch match;
    if (std::regex_search(endpointText, match, dottedQuad)) return "Agent \xC2\xB7 " + match.str();
    return "Agent \xC2\xB7 " + UnicodeText::characterPrefix(endpointText, 48);
}

bool AmbervaleAgentServer::admitsConnectionFrom(const std::string& source) const {
    if (connections_.size() >= connectionLimits.maxConnections) return false;
    const auto fromSource = std::count_if(connections_.begin(), connections_.end(),
                                          [&](const auto& held) { return held->source() == source; });
    return static_cast<std::size_t>(fromSource) < connectionLimits.maxConnectionsPerAddress;
}

void AmbervaleAgentServer::logRefusal(const std::string& source, const std::string& message) {
    refusalLog_.logLine(source, clock->now(), message, "agent");
}

AmbervaleClientPresenceStore::Standing AmbervaleAgentServer::presenceStanding(
    AmbervaleAgentConnectionID connection) const {
    return gates_.proven(connection) ? AmbervaleClientPresenceStore::Standing::proven
                                     : AmbervaleClientPresenceStore::Standing::unproven;
}

void AmbervaleAgentServer::logConnectionLine(const AmbervaleAgentConnection& connection, const std::string& kind,
                                             const std::string& message) {
    if (gates_.proven(connection.id())) {
        logAgent(message);
    } else {
        requestLog_.logLine(connection.source() + " " + kind, clock->now(), message, "agent");
    }
}

void AmbervaleAgentServer::accept(asio::ip::tcp::socket socket) {
    // Sockets waiting to be told count against the whole port's limit.
    if (connections_.size() + judging_ >= connectionLimits.maxConnections) {
        const std::string address = PinAttemptLimiter::sourceKeyOfPeer(socket.native_handle());
        logRefusal(address, "agent client " + address + " refused: too many connections");
        closeQuietly(socket);
        return;
    }
    ++judging_;
    actor_.spawn(admitWhenJudged(std::move(socket), acceptRun_));
}

asio::awaitable<void> AmbervaleAgentServer::admitWhenJudged(asio::ip::tcp::socket socket, std::uint64_t run) {
    const auto self = shared_from_this();
    auto judged = gates_.peerProofs()->judgePeerOf(socket.native_handle());
    const std::string peer = co_await std::move(judged);
    --judging_;
    if (run != acceptRun_ || !listener_) {
        closeQuietly(socket);
        co_return;
    }
    admit(std::move(socket), peer);
}

void AmbervaleAgentServer::admit(asio::ip::tcp::socket socket, const std::string& peer) {
    const std::string source = PeerProofs::limitKey(peer);
    if (!admitsConnectionFrom(source)) {
        logRefusal(source, "agent client " + source + " refused: too many connections");
        closeQuietly(socket);
        return;
    }
    auto connection = std::make_shared<AmbervaleAgentConnection>(std::move(socket), nextConnectionID_++, source,
                                                                 *clock, connectionLimits.frameTimeout);
    connections_.push_back(connection);
    logConnectionLine(*connection, "connected", "agent client connected " + connection->endpointText());
    gates_.noteSource(connection->id(), connection->source());
    gates_.notePeer(connection->id(), peer);
    if (presenceStore) {
        connectionPresenceIDs_[connection->id()] =
            presenceStore->join("agent", presenceLabel(connection->endpointText()),
                                AmbervaleClientPresenceStore::Standing::unproven);
    }
    actor_.spawn(connection->receiveLoop(weak_from_this()));
}

void AmbervaleAgentServer::holdFrameBytes(AmbervaleAgentConnection& connection, std::size_t bytes) {
    if (connection.isCancelled()) return;
    heldFrameBytes_ = heldFrameBytes_ - connection.heldFrameBytes() + bytes;
    connection.setHeldFrameBytes(bytes);
    while (heldFrameBytes_ > connectionLimits.maxHeldFrameBytes) closeLargestFrameHolder();
}

// The largest holder, not the last to grow: many clients each holding a
// little do not lose their connections to one that holds a lot.
void AmbervaleAgentServer::closeLargestFrameHolder() {
    const auto largest = std::max_element(connections_.begin(), connections_.end(), [](const auto& a, const auto& b) {
        return a->heldFrameBytes() < b->heldFrameBytes();
    });
    if (largest == connections_.end() || (*largest)->heldFrameBytes() == 0) {
        heldFrameBytes_ = 0;  // nothing is held: the count cannot be above the limit
        return;
    }
    const std::shared_ptr<AmbervaleAgentConnection> connection = *largest;
    logRefusal(connection->source(), "agent client " + connection->endpointText() + " closed: " +
                                         std::to_string(connection->heldFrameBytes()) +
                                         " bytes of unfinished frames while clients held more than " +
                                         std::to_string(connectionLimits.maxHeldFrameBytes));
    connection->cancelQuietly();
    endConnection(*connection);
}

void AmbervaleAgentServer::endConnection(AmbervaleAgentConnection& connection) {
    connection.cancel();
    heldFrameBytes_ -= connection.heldFrameBytes();
    connection.setHeldFrameBytes(0);
    if (auto presence = connectionPresenceIDs_.find(connection.id()); presence != connectionPresenceIDs_.end()) {
        if (presenceStore) presenceStore->leave(presence->second, presenceStanding(connection.id()));
        connectionPresenceIDs_.erase(presence);
    }
    gates_.forget(connection.id());
    std::erase_if(connections_, [&](const auto& held) { return held.get() == &connection; });
    QuietMemoryTrim::shared().noteLoadEnded();
}

// The log names the method and the start of the id only: never the "pin",
// and never params, which carry tickets.
asio::awaitable<void> AmbervaleAgentServer::respond(std::string payload, AmbervaleAgentConnection& connection) {
    AmbervaleRPCRequest request;
    std::optional<std::string> failure;
    try {
        request = AmbervaleRPCRequest::fromJSON(parseJSON(payload));
    } catch (const std::exception& error) {
        failure = describeDecodingFailure(error);
    }
    // Named, not temporaries: g++ 12 destroys temporaries of a co_await's
    // full expression twice.
    std::optional<Refusal> refused;
    if (failure) {
        refused = Refusal{"undecodable", *failure};
        co_await refuseRequest(connection, nullptr, *refused);
        co_return;
    }
    AmbervaleAgentDispatcher::Admitted admitted;
    try {
        admitted = dispatcher_.admit(request, connection.id());
        // The gates decided on the loop; a teammate's launch is made on a
        // worker meanwhile, and one that cannot be made is refused like a
        // gate's refusal.
        co_await dispatcher_.prepare(admitted);
    } catch (const Error& error) {
        refused = Refusal{error.domain() + " " + std::to_string(error.code()), describeError(error)};
    } catch (const std::exception& error) {
        refused = Refusal{"other", describeError(error)};
    } catch (...) {
        refused = Refusal{"other", "unknown error"};
    }
    if (refused) {
        co_await refuseRequest(connection, &request, *refused);
        co_return;
    }
    // No one is left to answer, and what the request would do was asked by
    // a client that is gone: it does not run.
    if (connection.isCancelled()) {
        logConnectionLine(connection, "ended before run",
                          "agent request " + LogLineText::clientText(request.method) + " id=" +
                              LogLineText::shortID(request.id) + " not run: its connection ended before it began");
        co_return;
    }
    const bool quiet = request.method == rawValue(AmbervaleRPCMethod::logsReport);
    const std::optional<LogThrottle::HeldBack> lines = admitRequestLines(request, connection);
    if (!quiet && lines) logAgent(requestLine(request));

    AmbervaleJSON result;
    try {
        result = co_await dispatcher_.run(request, admitted);
    } catch (const std::exception& error) {
        failure = describeError(error);
    } catch (...) {
        failure = "unknown error";
    }
    if (failure) {
        co_await replyError(connection, request.id, *failure, lines);
        co_return;
    }
    if (!quiet && lines) {
        logAgent("RPC \xE2\x86\x92 " + LogLineText::clientText(request.method) + " ok" +
                 LogThrottle::heldBackSuffix(*lines));
    }

    // A result without a JSON form (a non-finite number) still gets a reply:
    // the client would otherwise wait for ever on a live connection.
    Bytes framed;
    try {
        framed = AmbervaleFraming::encode(AmbervaleRPCResponse(request.id, std::move(result)));
    } catch (const std::exception& error) {
        failure = describeError(error);
    }
    if (failure) {
        co_await replyError(connection, request.id, *failure, lines);
        co_return;
    }
    co_await connection.send(std::move(framed));
}

// Requests the gates refuse, and frames that are no request, cost their
// sender nothing: lines about them are written at most once a second per
// address and kind of refusal, within the log's host-wide share for clients
// without proof, so that a flood of them (wrong PINs, say) cannot push older
// lines out of the log, while one kind never hides another. The reply is
// sent all the same.
asio::awaitable<void> AmbervaleAgentServer::refuseRequest(AmbervaleAgentConnection& connection,
                                                          const AmbervaleRPCRequest* request,
                                                          const Refusal& refusal) {
    const std::string id = request ? request->id : "unknown";
    const bool requestLineToo = request && request->method != rawValue(AmbervaleRPCMethod::logsReport);
    const std::string asked = requestLineToo ? requestLine(*request) : std::string();
    const std::string answered =
        "RPC error id=" + LogLineText::shortID(id) + ": " + LogLineText::clientText(refusal.description);
    const std::size_t bytes = (requestLineToo ? LogThrottle::lineBytes(asked) : 0) + LogThrottle::lineBytes(answered);
    if (const auto heldBack = requestLog_.admit(connection.source() + " " + refusal.kind, clock->now(),
                                                requestLineToo ? 2 : 1, LogThrottle::HostWide::needsRoom, bytes)) {
        if (requestLineToo) logAgent(asked);
        logAgent(answered + LogThrottle::heldBackSuffix(*heldBack));
    }
    co_await sendError(connection, id, refusal.description);
}

// The open methods ("ping" and the listings) run for anyone on the LAN, so a
// client that never gave the PIN or a ticket could otherwise write two lines
// a request for as long as it likes and push every older line out of the
// log. Its lines are paced per address and method; a proven client's are all
// written.
std::optional<LogThrottle::HeldBack> AmbervaleAgentServer::admitRequestLines(
    const AmbervaleRPCRequest& request, const AmbervaleAgentConnection& connection) {
    if (gates_.proven(connection.id())) return LogThrottle::HeldBack{};
    // The request's line and its answer's, of about the same length.
    return requestLog_.admit(connection.source() + " unproven " + request.method, clock->now(), 2,
                             LogThrottle::HostWide::needsRoom, 2 * LogThrottle::lineBytes(requestLine(request)));
}

asio::awaitable<void> AmbervaleAgentServer::replyError(AmbervaleAgentConnection& connection, const std::string& id,
                                                       const std::string& description,
                                                       std::optional<LogThrottle::HeldBack> lines) {
    if (lines) {
        // Errors often quote what the request carried; the host's own
        // explanations fit in the longer bound.
        logAgent("RPC error id=" + LogLineText::shortID(id) + ": " + LogLineText::clientText(description, 1024) +
                 LogThrottle::heldBackSuffix(*lines));
    }
    co_await sendError(connection, id, description);
}

asio::awaitable<void> AmbervaleAgentServer::sendError(AmbervaleAgentConnection& connection, const std::string& id,
                                                      const std::string& description) {
    const AmbervaleRPCResponse response(id, std::nullopt,
                                        AmbervaleRPCError{AmbervaleRPCError::kAgentErrorCode, description});
    co_await connection.send(AmbervaleFraming::encode(response));
}

}  // namespace velto
