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
#include "MacAmbervaleKit/core/AmbervaleTCPListener.hpp"
#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/AmbervaleClientPresenceStore.hpp"
#include "MacAmbervaleKit/core/LogThrottle.hpp"
#include "MacAmbervaleKit/core/Published.hpp"
#include "MacAmbervaleKit/device/AmbervaleDeviceCatalog.hpp"
#include "MacAmbervaleKit/device/MacAppsService.hpp"
#include "MacAmbervaleKit/device/SimctlService.hpp"
#include "MacAmbervaleKit/device/input/AmbervaleInputServer.hpp"
#include "MacAmbervaleKit/isolation/ITeamIsolation.hpp"
#include "MacAmbervaleKit/media/IMediaSessionRouter.hpp"
#include "platform/IUserDefaults.hpp"
#include "protocol/wire/AmbervaleBonjour.hpp"
#include "protocol/wire/AmbervaleMacWindow.hpp"
#include "protocol/wire/AmbervaleMediaSessionInfo.hpp"
#include "protocol/wire/AmbervaleTouchEvent.hpp"
#include "protocol/wire/AmbervaleWorkerCapacity.hpp"

namespace velto {

class AmbervaleMediaHTTPServer;
class AutomationsStore;
class HostSkillsStore;
class MainActor;
class MediaViewerAdmission;
class ScriptsStore;
class SimulatorIndigoHID;

// The host's agent endpoint: framed JSON-RPC on the agent port, and the owner
// of the listeners beside it (media viewers, the loopback media HTTP bridge,
// the input channel). The runtime makes one at launch, sets the ports and the
// PIN check before every start, starts it when accepting begins and stops it
// when accepting ends or recovery restarts it. The server holds no policy of
// its own: the PIN check and the reaction to an unexpected stop are the
// runtime's callbacks.
//
// Everything here belongs to the main actor: make, start, stop and destroy
// the server there. Make it with std::make_shared; the listeners and
// connections hold it without owning it.
//
class AmbervaleAgentServer : public std::enable_shared_from_this<AmbervaleAgentServer> {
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
    std::uint16_t mediaPort = AmbervaleBonjour::defaultMediaPort;
    std::uint16_t mediaHTTPPort = AmbervaleBonjour::defaultMediaHTTPPort;
    std::uint16_t inputPort = AmbervaleBonjour::defaultInputPort;
    // The host's SSH port: served by another server, but never a port a
    // client may have stopped.
    std::uint16_t sshPort = AmbervaleBonjour::defaultSSHPort;
    // Where the agent, media and input listeners bind; the media HTTP bridge
    // is always on 127.0.0.1.
    std::string listenHost = "0.0.0.0";

    // Called when the agent listener fails after it was ready.
    std::function<void()> onUnexpectedStop;
    // Called when a capture engine finds it may, or may no longer, capture.
    std::function<void(bool granted, const std::string& message)> onCapturePermissionChange;
    // The runtime's presence store, not owned; may be absent.
    AmbervaleClientPresenceStore* presenceStore = nullptr;

    // The simulator a client chose last by booting, focusing or streaming it;
    // forgotten when that simulator is shut down or its window closed. Each
    // start points capture at it again.
    std::optional<std::string> lastFocusedDeviceName;
    std::optional<std::string> lastFocusedDeviceUDID;

    // The time source of the waits the dispatcher makes (an app's window),
    // of the connections' deadlines and of the refusal log's pace. Set it
    // before start.
    Clock* clock = &SystemClock::shared();

    // The simulator tool behind the simulator methods and the device
    // catalog: the host's own unless another is set.
    void setSimctlService(std::shared_ptr<const SimctlService> service);
    std::shared_ptr<const SimctlService> simctlService() const { return simctl_; }
    // The cached simulator list: made with the server, refreshed every 10 s
    // from start to stop.
    AmbervaleDeviceCatalog& deviceCatalog() { return *deviceCatalog_; }

    // The host's apps, windows and displays: on the X display named by
    // $DISPLAY unless another service is set.
    void setMacAppsService(std::shared_ptr<const MacAppsService> service);
    std::shared_ptr<const MacAppsService> macAppsService() const { return macApps_; }

    // The capture sessions (4 at most, 5 viewers each), and the engine that
    // exists before any of them and serves the session "default". The router
    // is replaced only while the server is stopped.
    void setMediaRouter(std::shared_ptr<IMediaSessionRouter> router, std::shared_ptr<IMediaStreamEngine> seeded);
    IMediaSessionRouter& mediaRouter() { return *mediaRouter_; }
    // The default session's engine, else the fallback, else the seeded one.
    std::shared_ptr<IMediaStreamEngine> currentEngine() const;
    // The active engine's target under the router's default key.
    AmbervaleStreamTarget currentStreamTarget() const;
    // Makes the target's capture session the default; the router's refusal
    // passes through.
    boost::asio::awaitable<MediaSessionRef> activateMediaSession(AmbervaleStreamTarget target);
    // Drops the simulator's capture session, handing the default back to the
    // fallback first when it was the default.
    void retireSimulatorSession(const std::string& udid);
    // Looks for the app's first window now and every 400 ms until `timeout`
    // has passed; the desktop is read on a worker.
    boost::asio::awaitable<std::optional<AmbervaleMacWindow>> pollAppWindow(std::optional<std::string> bundleID,
                                                                             std::optional<std::string> ownerName,
                                                                             Clock::Duration timeout);
    // The host tool stores behind the automations, scripts and skills
    // methods: the process's own (over the application folder) unless others
    // are set. Not owned: a store set here must outlive the server. They may
    // be used from worker threads.
    AutomationsStore& automationsStore() const;
    ScriptsStore& scriptsStore() const;
    HostSkillsStore& skillsStore() const;
    void setToolStores(AutomationsStore& automations, ScriptsStore& scripts, HostSkillsStore& skills);

    // The settings the media HTTP bridge reads its allowed browser origins
    // from at every request: the runtime's, when it hands them over; else
    // the settings file as it is at each start.
    void setUserDefaults(std::shared_ptr<const IUserDefaults> defaults) { userDefaults_ = std::move(defaults); }
    // The media HTTP bridge of the current run; none when it did not start.
    AmbervaleMediaHTTPServer* mediaHTTP() const { return mediaHTTP_.get(); }

    // The simulator HID layer the input channel and the capture engines
    // inject through: XTest on each device's own display unless another is
    // set. Engines that exist take it at once, later ones are made with it;
    // the input channel takes it at its next start.
    void setSimulatorHID(std::shared_ptr<SimulatorIndigoHID> hid);
    // The input channel of the current run; none before the first start and
    // after stop.
    AmbervaleInputServer* inputServer() const { return inputServer_.get(); }
    // "Velto · <host name>": how the capacity report names this host.
    static std::string workerName();
    // This host's ports, capture sessions and simulators for "inputInfo".
    AmbervaleWorkerCapacity workerCapacity() const;
    // The router's sessions as clients see them, the default first.
    std::vector<AmbervaleMediaSessionInfo> mediaSessionInfos() const;
    // Applies input a media viewer sent for a simulator other than its
    // session's; the replies go to the viewer through `reply`. Dropped while
    // no input channel exists.
    void relayForeignInput(const AmbervaleTouchEvent& event, AmbervaleInputPeer::Reply reply,
                           const std::string& device, AmbervaleInputServer::RelayedOrigin origin);

    // Compares a candidate with the pairing PIN (in constant time, by the SSH
    // server's comparison). Without it no PIN verifies.
    void setVerifyPairingPIN(AmbervaleLanAuth::VerifyPIN verify);

    // Stops any previous run, then binds the agent listener, the media
    // listener, the media HTTP bridge and the input channel. Throws an Error
    // when the agent or the media listener cannot bind (the runtime then
    // reports it and calls stop); a failing bridge or input channel is only
    // logged.
    void start();
    // Closes every listener and agent connection and leaves presence.
    void stop();

    // What the agent listener reports.
    void listenerStateChanged(const AmbervaleTCPListener::State& state);

    // Ports actually bound by the current run (none while that listener is
    // not running): with a configured port of 0 the system picks one.
    std::optional<std::uint16_t> boundPort() const;
    std::optional<std::uint16_t> boundMediaPort() const;
    std::optional<std::uint16_t> boundMediaHTTPPort() const;
    std::optional<std::uint16_t> boundInputPort() const;
    // The input port clients are told: the bound one while the input channel
    // runs, else the configured one.
    std::int64_t advertisedInputPort() const;

    std::size_t connectionCount() const { return connections_.size(); }
    std::size_t presenceEntryCount() const { return connectionPresenceIDs_.size(); }
    // The bytes of frames not yet answered, across all connections.
    std::size_t heldFrameBytes() const { return heldFrameBytes_; }

    AmbervaleAgentGates& gates() { return gates_; }
    AmbervaleAgentDispatcher& dispatcher() { return dispatcher_; }

    // Registers a connection the agent listener accepted and starts reading
    // it, once its peer is told (off the main actor: see PeerProofs).
    void accept(boost::asio::ip::tcp::socket socket);
    // Decodes one frame's payload, logs it, dispatches it and sends the
    // reply; never fails. A client waiting for a reply always gets one, or
    // sees its connection close.
    boost::asio::awaitable<void> respond(std::string payload, AmbervaleAgentConnection& connection);
    // Forgets an ended connection: its socket, presence entry and claims.
    void endConnection(AmbervaleAgentConnection& connection);
    // Counts what a connection now holds of frames not yet answered; past
    // the limit the largest holders are closed (that one, too, perhaps).
    void holdFrameBytes(AmbervaleAgentConnection& connection, std::size_t bytes);
    boost::asio::awaitable<void> admitWhenJudged(boost::asio::ip::tcp::socket socket, std::uint64_t run);
    void admit(boost::asio::ip::tcp::socket socket, const std::string& peer);
    // A line about a connection (its start, its end, a frame it sent): all
    // are written for one that proved itself; for one that did not, one a
    // second per address and kind, within the log's share for such clients.
    void logConnectionLine(const AmbervaleAgentConnection& connection, const std::string& kind,
                           const std::string& message);

    // "Agent · " and the first dotted quad of an endpoint text, else its
    // first 48 characters.
    static std::string presenceLabel(const std::string& endpointText);

private:
    void startAgentListener();
    void startMediaListener();
    void startMediaHTTP();
    void startInputChannel();
    void startMediaSessions();
    void acceptViewer(boost::asio::ip::tcp::socket socket);
    // Hands a capture engine's permission report to the runtime while this
    // server exists.
    IMediaStreamEngine::PermissionChange permissionForwarder();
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
    std::optional<AmbervaleInputServer::SessionMatch> sessionFor(const std::string& key) const;

    MainActor& actor_;
    AmbervaleAgentGates gates_;
    AmbervaleAgentDispatcher dispatcher_;
    std::shared_ptr<const SimctlService> simctl_;
    std::shared_ptr<AmbervaleDeviceCatalog> deviceCatalog_;
    std::shared_ptr<const MacAppsService> macApps_;
    std::shared_ptr<IMediaSessionRouter> mediaRouter_;
    std::shared_ptr<IMediaStreamEngine> seededStreamEngine_;
    AutomationsStore* automationsStore_ = nullptr;
    ScriptsStore* scriptsStore_ = nullptr;
    HostSkillsStore* skillsStore_ = nullptr;
    std::shared_ptr<AmbervaleTCPListener> listener_;
    std::shared_ptr<AmbervaleTCPListener> mediaListener_;
    std::shared_ptr<MediaViewerAdmission> viewerAdmission_;
    std::shared_ptr<AmbervaleMediaHTTPServer> mediaHTTP_;
    std::shared_ptr<const IUserDefaults> userDefaults_;
    std::shared_ptr<SimulatorIndigoHID> hid_;
    // The layer the host's engine factory gives each engine it makes; shared
    // with the factory, which the router keeps.
    std::shared_ptr<std::shared_ptr<SimulatorIndigoHID>> engineHID_;
    std::shared_ptr<AmbervaleInputServer> inputServer_;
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
