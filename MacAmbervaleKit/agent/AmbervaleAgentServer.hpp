#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/agent/AmbervaleAgentConnection.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentDispatcher.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentGates.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentServerMethodContext.hpp"
#include "MacAmbervaleKit/core/AmbervaleTCPListener.hpp"
#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/AmbervaleClientPresenceStore.hpp"
#include "MacAmbervaleKit/core/LogThrottle.hpp"
#include "MacAmbervaleKit/core/Published.hpp"
#include "MacAmbervaleKit/device/MacAppsService.hpp"
#include "MacAmbervaleKit/device/SimctlService.hpp"
#include "MacAmbervaleKit/isolation/ITeamIsolation.hpp"
#include "MacAmbervaleKit/media/IMediaSessionRouter.hpp"
#include "protocol/wire/AmbervaleBonjour.hpp"
#include "protocol/wire/AmbervaleMacWindow.hpp"

namespace velto {

class AmbervaleInputService;
class AmbervaleMediaService;
class AutomationsStore;
class HostSkillsStore;
class MainActor;
class ScriptsStore;

// The host's agent endpoint: framed JSON-RPC on the agent port. The listeners
// beside it belong to their own rooms (the media service, the input
// channel); the runtime makes them with this server, hands it the two, sets
// the ports and the PIN check before every start, starts it when accepting
// begins and stops it when accepting ends or recovery restarts it. The
// server holds no policy of its own: the PIN check and the reaction to an
// unexpected stop are the runtime's callbacks.
//
// Everything here belongs to the main actor: make, start, stop and destroy
// the server there. Make it with std::make_shared; the listeners and
// connections hold it without owning it.
//
class AmbervaleAgentServer : public std::enable_shared_from_this<AmbervaleAgentServer>,
                             public AmbervaleAgentConnection::Owner {
public:
    // isolation: the team isolation controller; none means it is never armed.
    AmbervaleAgentServer(MainActor& actor, std::filesystem::path projectsRoot, std::uint16_t port,
                         std::shared_ptr<ITeamIsolation> isolation = nullptr);
    ~AmbervaleAgentServer();
    AmbervaleAgentServer(const AmbervaleAgentServer&) = delete;
    AmbervaleAgentServer& operator=(const AmbervaleAgentServer&) = delete;

    // True from the agent listener's "ready" until it fails or the server stops.
    Published<bool> isListening{false};
    // The agent listener's last failure; cleared when it becomes ready.
    Published<std::optional<std::string>> lastError;

    // What clients may hold of the agent port. Beyond the counts a new
    // connection is closed at accept: one address never takes more than a
    // small share of the port, so an owner elsewhere still gets in. Frames
    // not yet answered, across all connections, are held up to
    // maxHeldFrameBytes; past it the connection holding the most is closed.
    struct ConnectionLimits {
        std::size_t maxConnections = 512;
        std::size_t maxConnectionsPerAddress = 32;
        std::size_t maxHeldFrameBytes = std::size_t{64} << 20;
        Clock::Duration frameTimeout = AmbervaleAgentConnection::kFrameTimeout;
    };
    ConnectionLimits connectionLimits;

    // Set by the runtime before every start.
    std::filesystem::path projectsRoot;
    std::uint16_t port;
    // The host's SSH port: served by another server, but never a port a
    // client may have stopped.
    std::uint16_t sshPort = AmbervaleBonjour::defaultSSHPort;
    // Where the agent listener binds.
    std::string listenHost = "0.0.0.0";

    // Called when the agent listener fails after it was ready.
    std::function<void()> onUnexpectedStop;
    // The runtime's presence store, not owned; may be absent.
    AmbervaleClientPresenceStore* presenceStore = nullptr;

    // The time source of the waits the dispatcher makes (an app's window),
    // of the connections' deadlines and of the refusal log's pace. Set it
    // before start.
    Clock* clock = &SystemClock::shared();

    // The simulator tool behind the simulator methods, the input channel's
    // device list and the media bridge: the host's own unless another is set.
    void setSimctlService(std::shared_ptr<const SimctlService> service) {
        methodContext_.setSimctlService(std::move(service));
    }
    std::shared_ptr<const SimctlService> simctlService() const { return methodContext_.simctlService(); }

    // The host's apps, windows and displays: on the X display named by
    // $DISPLAY unless another service is set.
    void setMacAppsService(std::shared_ptr<const MacAppsService> service) {
        methodContext_.setMacAppsService(std::move(service));
    }
    std::shared_ptr<const MacAppsService> macAppsService() const { return methodContext_.macAppsService(); }

    // The capture sessions the stream and simulator methods choose among,
    // and the media port beside this one: the runtime's, handed over once
    // at launch. Without one the media methods fail.
    void setMediaService(std::shared_ptr<AmbervaleMediaService> media) {
        methodContext_.setMediaService(std::move(media));
    }
    // The media service; an error when none was handed over.
    AmbervaleMediaService& media() const { return methodContext_.media(); }
    // The input port beside this one, which the methods report and never
    // stop: the runtime's, handed over once at launch; none leaves the
    // default port.
    void setInputService(std::shared_ptr<const AmbervaleInputService> input) {
        methodContext_.setInputService(std::move(input));
    }
    // The host tool stores behind the automations, scripts and skills
    // methods: the process's own (over the application folder) unless others
    // are set. Not owned: a store set here must outlive the server. They may
    // be used from worker threads.
    AutomationsStore& automationsStore() const { return methodContext_.automationsStore(); }
    ScriptsStore& scriptsStore() const { return methodContext_.scriptsStore(); }
    HostSkillsStore& skillsStore() const { return methodContext_.skillsStore(); }
    void setToolStores(AutomationsStore& automations, ScriptsStore& scripts, HostSkillsStore& skills) {
        methodContext_.setToolStores(automations, scripts, skills);
    }

    // Compares a candidate with the pairing PIN (in constant time, by the SSH
    // server's comparison). Without it no PIN verifies.
    void setVerifyPairingPIN(AmbervaleLanAuth::VerifyPIN verify);

    // Stops any previous run, then binds the agent listener. Throws an Error
    // when it cannot bind (the runtime then reports it and calls stop).
    void start();
    // Binds the agent listener of a run its owner has begun by stopping the
    // last one (the runtime, which starts the listeners beside it too).
    void startListening();
    // Closes the agent listener and every agent connection and leaves presence.
    void stop();

    // What the agent listener reports.
    void listenerStateChanged(const AmbervaleTCPListener::State& state);

    // The port bound by the current run (none while the listener is not
    // running): with a configured port of 0 the system picks one.
    std::optional<std::uint16_t> boundPort() const;

    std::size_t connectionCount() const { return connections_.size(); }
    std::size_t presenceEntryCount() const { return connectionPresenceIDs_.size(); }
    // The bytes of frames not yet answered, across all connections.
    std::size_t heldFrameBytes() const { return heldFrameBytes_; }

    AmbervaleAgentGates& gates() { return gates_; }
    AmbervaleAgentDispatcher& dispatcher() { return dispatcher_; }
    // What the agent methods see of this host.
    AmbervaleAgentMethodContext& methodContext() { return methodContext_; }

    // The registries and runners behind the client methods: the process's
    // own for each one left unset. Not owned: one set here must outlive the
    // server. Set them before start.
    using MethodServices = AmbervaleAgentServerMethodContext::MethodServices;
    MethodServices methodServices;

    // Registers a connection the agent listener accepted and starts reading
    // it, once its peer is told (off the main actor: see PeerProofs).
    void accept(boost::asio::ip::tcp::socket socket);
    // Decodes one frame's payload, logs it, dispatches it and sends the
    // reply; never fails. A client waiting for a reply always gets one, or
    // sees its connection close.
    boost::asio::awaitable<void> respond(std::string payload, AmbervaleAgentConnection& connection) override;
    // Forgets an ended connection: its socket, presence entry and claims.
    void endConnection(AmbervaleAgentConnection& connection) override;
    // Counts what a connection now holds of frames not yet answered; past
    // the limit the largest holders are closed (that one, too, perhaps).
    void holdFrameBytes(AmbervaleAgentConnection& connection, std::size_t bytes) override;
    boost::asio::awaitable<void> admitWhenJudged(boost::asio::ip::tcp::socket socket, std::uint64_t run);
    void admit(boost::asio::ip::tcp::socket socket, const std::string& peer);
    // A line about a connection (its start, its end, a frame it sent): all
    // are written for one that proved itself; for one that did not, one a
    // second per address and kind, within the log's share for such clients.
    void logConnectionLine(const AmbervaleAgentConnection& connection, const std::string& kind,
                           const std::string& message) override;

    // "Agent · " and the first dotted quad of an endpoint text, else its
    // first 48 characters.
    static std::string presenceLabel(const std::string& endpointText);

private:
    void startAgentListener();
    // Whether an admitted request's lines are written: from a connection
    // that proved itself always (nothing held back), from one that did not
    // at most once a second per address and method and within the log's
    // share for such clients, with the count of those held back since; none
    // when this one's are held back too.
    std::optional<LogThrottle::HeldBack> admitRequestLines(const AmbervaleRPCRequest& request,
                                                           const AmbervaleAgentConnection& connection);
    // The error reply to an admitted request; its line is written when the
    // request's lines are (`lines`), with their held-back count.
    boost::asio::awaitable<void> replyError(AmbervaleAgentConnection& connection, const std::string& id,
                                            const std::string& description,
                                            std::optional<LogThrottle::HeldBack> lines);
    // Why a frame or request was refused before any method ran: the kind
    // (a fixed set: the error's domain and code, say) and the reply's text.
    struct Refusal {
        std::string kind;
        std::string description;
    };
    // The error reply to a frame that is no request (none) or to a request
    // refused before its method ran; its lines are paced per address and kind.
    boost::asio::awaitable<void> refuseRequest(AmbervaleAgentConnection& connection,
                                               const AmbervaleRPCRequest* request, const Refusal& refusal);
    boost::asio::awaitable<void> sendError(AmbervaleAgentConnection& connection, const std::string& id,
                                           const std::string& description);
    void teardown();
    bool admitsConnectionFrom(const std::string& source) const;
    void closeLargestFrameHolder();
    // Lines about refused or closed clients, at most one a second per address.
    void logRefusal(const std::string& source, const std::string& message);
    // Whether a connection's presence lines are a proven client's.
    AmbervaleClientPresenceStore::Standing presenceStanding(AmbervaleAgentConnectionID connection) const;

    MainActor& actor_;
    AmbervaleAgentGates gates_;
    // What the methods see of this host, over this server's settings; made
    // before the dispatcher that hands it to every method.
    AmbervaleAgentServerMethodContext methodContext_;
    AmbervaleAgentDispatcher dispatcher_;
    std::shared_ptr<AmbervaleTCPListener> listener_;
    std::vector<std::shared_ptr<AmbervaleAgentConnection>> connections_;
    std::map<AmbervaleAgentConnectionID, std::string> connectionPresenceIDs_;
    AmbervaleAgentConnectionID nextConnectionID_ = 1;
    // Accepted sockets whose peer is being told, and the run of accepting
    // they came in: one told after a stop is closed.
    std::size_t judging_ = 0;
    std::uint64_t acceptRun_ = 0;
    std::size_t heldFrameBytes_ = 0;
    LogThrottle refusalLog_;
    // Requests refused at the gates and requests of connections that have
    // not proved themselves, keyed apart by address and kind.
    LogThrottle requestLog_;
};

}  // namespace velto
