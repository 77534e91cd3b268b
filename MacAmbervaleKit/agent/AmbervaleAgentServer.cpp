#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"

#include <algorithm>
#include <regex>

#include <unistd.h>

#include "MacAmbervaleKit/agent/AmbervaleAgentHostAgentMethods.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentLogMethods.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentMCPMethods.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentMacMethods.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentPortMethods.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentScriptMethods.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentSigningMethods.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentSimulatorMethods.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentStreamMethods.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentToolMethods.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentUSBMethods.hpp"
#include "MacAmbervaleKit/core/QuietMemoryTrim.hpp"
#include "MacAmbervaleKit/core/LogLineText.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/isolation/ClientUSBShares.hpp"
#include "MacAmbervaleKit/isolation/TenantSigningStore.hpp"
#include "MacAmbervaleKit/core/AmbervaleClientPresenceStore.hpp"
#include "MacAmbervaleKit/core/AmbervaleCrashGuard.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/device/DesktopSimulatorAppWindows.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentRunner.hpp"
#include "MacAmbervaleKit/isolation/DisarmedTeamIsolation.hpp"
#include "MacAmbervaleKit/device/AmbervaleSimulatorShot.hpp"
#include "MacAmbervaleKit/media/AmbervaleMediaHTTPServer.hpp"
#include "MacAmbervaleKit/media/AmbervaleMediaSessionRouter.hpp"
#include "MacAmbervaleKit/media/DesktopAppleScriptRunner.hpp"
#include "MacAmbervaleKit/media/MediaViewerAdmission.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamEngineAdapter.hpp"
#include "platform/X11EventPoster.hpp"
#include "MacAmbervaleKit/tools/AutomationsStore.hpp"
#include "MacAmbervaleKit/tools/HostSkillsStore.hpp"
#include "MacAmbervaleKit/tools/ScriptsRunner.hpp"
#include "MacAmbervaleKit/tools/ScriptsStore.hpp"
#include "native/SimulatorIndigoHID.hpp"
#include "platform/JSONFileUserDefaults.hpp"
#include "platform/ProcessRunner.hpp"
#include "platform/X11DesktopSession.hpp"
#include "platform/X11ScreenCaptureStream.hpp"
#include "platform/X11SimulatorHIDBackend.hpp"
#include "protocol/wire/AmbervaleFraming.hpp"
#include "protocol/wire/AmbervaleMediaTargetKey.hpp"
#include "protocol/wire/AmbervaleRPCResponse.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

namespace asio = boost::asio;

constexpr const char* kAgentErrorDomain = "AmbervaleAgent";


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

// The host's own simulator tool, showing the simulator app on the owner's
// desktop when there is one.
std::shared_ptr<const SimctlService> hostSimctlService() {
    return std::make_shared<SimctlService>(ProcessRunner::shared(),
                                           DesktopSimulatorAppWindows::forHost(SystemClock::shared()));
}

// What the host's capture engines work with: the owner's desktop, each
// capture stream on a display connection of its own, the host's simulator
// tool and clock, and the main actor they live on.
// One capture engine of this host: the X display's capture, and input
// posted to the same display. Every engine shares the poster's connection.
// The simulator HID layer is read from `hid` as each engine is made, so a
// layer set after the factory was made still reaches the engines made later.
std::function<std::shared_ptr<IMediaStreamEngine>()> hostEngineFactory(
    SimulatorStreamEngine::Environment environment, std::shared_ptr<const std::shared_ptr<SimulatorIndigoHID>> hid) {
    auto services = SimulatorStreamEngine::InputServices{std::make_shared<X11EventPoster>(),
                                                         std::make_shared<DesktopAppleScriptRunner>(environment.desktop)};
    return [environment = std::move(environment), services, hid]() -> std::shared_ptr<IMediaStreamEngine> {
        auto engine = SimulatorStreamEngine::create(environment);
        engine->setSimulatorHID(*hid);
        engine->inputServices = services;
        return std::make_shared<SimulatorStreamEngineAdapter>(std::move(engine));
    };
}

SimulatorStreamEngine::Environment hostStreamEnvironment(MainActor& actor) {
    SimulatorStreamEngine::Environment environment;
    environment.mainActor = actor.executor();
    environment.clock = &SystemClock::shared();
    environment.desktop = std::make_shared<X11DesktopSession>();
    environment.makeCaptureStream = [] { return std::make_unique<X11ScreenCaptureStream>(); };
    environment.runner = &ProcessRunner::shared();
    return environment;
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
      dispatcher_(*this),
      simctl_(hostSimctlService()),
      deviceCatalog_(std::make_shared<AmbervaleDeviceCatalog>(actor.executor(), SystemClock::shared(), nullptr)),
      macApps_(std::make_shared<const MacAppsService>(std::make_shared<X11DesktopSession>())),
      hid_(std::make_shared<SimulatorIndigoHID>(std::make_shared<X11SimulatorHIDBackend>(), SystemClock::shared(),
                                                [](std::string message, std::string category) {
                                                    AmbervaleFileLogger::logLine(message, category);
                                                })),
      engineHID_(std::make_shared<std::shared_ptr<SimulatorIndigoHID>>(hid_)) {
    const auto makeEngine = hostEngineFactory(hostStreamEnvironment(actor), engineHID_);
    mediaRouter_ = std::make_shared<AmbervaleMediaSessionRouter>(actor.executor(), SystemClock::shared(), makeEngine);
    seededStreamEngine_ = makeEngine();
    deviceCatalog_->listThrough(simctl_);
    AmbervaleAgentPortMethods::route(*this);
    AmbervaleAgentMacMethods::route(*this);
    AmbervaleAgentSimulatorMethods::route(*this);
    AmbervaleAgentStreamMethods::route(*this);
    AmbervaleAgentScriptMethods::route(*this, std::move(isolation));
    AmbervaleAgentToolMethods::route(*this);
    AmbervaleAgentLogMethods::route(*this);
    AmbervaleAgentUSBMethods::route(*this, [] () -> ClientUSBShares& { return ClientUSBShares::shared(); });
    AmbervaleAgentSigningMethods::route(*this, [] () -> TenantSigningStore& { return TenantSigningStore::shared(); });
    AmbervaleAgentMCPMethods::route(*this);
    AmbervaleAgentHostAgentMethods::route(*this, [] () -> HostAgentRunner& { return HostAgentRunner::shared(); });
}

AmbervaleAgentServer::~AmbervaleAgentServer() { teardown(); }

AutomationsStore& AmbervaleAgentServer::automationsStore() const {
    return automationsStore_ ? *automationsStore_ : AutomationsStore::shared();
}

ScriptsStore& AmbervaleAgentServer::scriptsStore() const {
    return scriptsStore_ ? *scriptsStore_ : ScriptsStore::shared();
}

HostSkillsStore& AmbervaleAgentServer::skillsStore() const {
    return skillsStore_ ? *skillsStore_ : HostSkillsStore::shared();
}

void AmbervaleAgentServer::setToolStores(AutomationsStore& automations, ScriptsStore& scripts,
                                         HostSkillsStore& skills) {
    automationsStore_ = &automations;
    scriptsStore_ = &scripts;
    skillsStore_ = &skills;
}

void AmbervaleAgentServer::setSimctlService(std::shared_ptr<const SimctlService> service) {
    simctl_ = service ? std::move(service) : hostSimctlService();
    deviceCatalog_->listThrough(simctl_);
}

void AmbervaleAgentServer::setMacAppsService(std::shared_ptr<const MacAppsService> service) {
    macApps_ = service ? std::move(service)
                       : std::make_shared<const MacAppsService>(std::make_shared<X11DesktopSession>());
}

void AmbervaleAgentServer::setMediaRouter(std::shared_ptr<IMediaSessionRouter> router,
                                          std::shared_ptr<IMediaStreamEngine> seeded) {
    mediaRouter_ = std::move(router);
    seededStreamEngine_ = std::move(seeded);
}

void AmbervaleAgentServer::setSimulatorHID(std::shared_ptr<SimulatorIndigoHID> hid) {
    hid_ = std::move(hid);
    *engineHID_ = hid_;
    // The engines were made with the layer of their time; a router or seeded
    // engine a test set is not the host's and keeps its own.
    std::vector<std::shared_ptr<IMediaStreamEngine>> engines{seededStreamEngine_};
    for (const auto& session : mediaRouter_->sortedSessions()) engines.push_back(session.engine);
    for (const auto& engine : engines) {
        if (auto host = std::dynamic_pointer_cast<SimulatorStreamEngineAdapter>(engine)) {
            host->engine()->setSimulatorHID(hid_);
        }
    }
}

void AmbervaleAgentServer::setVerifyPairingPIN(AmbervaleLanAuth::VerifyPIN verify) {
    gates_.setVerifyPairingPIN(std::move(verify));
}

// ---- Lifecycle -------------------------------------------------------------

void AmbervaleAgentServer::start() {
    stop();
    gates_.setClock(*clock);
    logAgent("agent bind :" + std::to_string(port) + " media=:" + std::to_string(mediaPort) +
             " mediaHTTP=:" + std::to_string(mediaHTTPPort) + " input=:" + std::to_string(inputPort));
    startAgentListener();
    startMediaListener();
    startMediaHTTP();
    startInputChannel();
    startMediaSessions();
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

void AmbervaleAgentServer::startMediaListener() {
    mediaListener_ = AmbervaleTCPListener::open(actor_.context(), listenHost, mediaPort, kAgentErrorDomain);
    const std::weak_ptr<AmbervaleAgentServer> weak = weak_from_this();
    viewerAdmission_ = std::make_shared<MediaViewerAdmission>(
        actor_.executor(), *clock, gates_.peerProofs(), [weak](IMediaStreamEngine::Viewer viewer) {
            if (auto server = weak.lock()) server->mediaRouter_->attachViewer(std::move(viewer));
        });
    mediaListener_->start([weak](asio::ip::tcp::socket socket) {
        if (auto server = weak.lock()) server->acceptViewer(std::move(socket));
    });
}

// Every viewer whose peer proved itself starts in the default session; the
// router decides the rest.
void AmbervaleAgentServer::acceptViewer(asio::ip::tcp::socket socket) { viewerAdmission_->accept(std::move(socket)); }

// The bridge's providers hold this server weakly: after it is gone they
// answer nothing, an empty list and no report.
void AmbervaleAgentServer::startMediaHTTP() {
    const std::weak_ptr<AmbervaleAgentServer> weak = weak_from_this();
    std::shared_ptr<const SimctlService> simctl = simctl_;
    AmbervaleMediaHTTPServer::Services services;
    services.clock = clock;
    services.proofs = gates_.peerProofs();
    services.defaults = userDefaults_ ? userDefaults_ : std::make_shared<const JSONFileUserDefaults>();
    services.listDevices = [simctl] { return simctl->listDevicesAsync(); };
    auto shot = std::make_shared<const AmbervaleSimulatorShot>();
    services.captureShot = [shot](std::string udid) { return shot->capture(std::move(udid)); };
    auto bridge = std::make_shared<AmbervaleMediaHTTPServer>(actor_.context(), mediaHTTPPort, mediaPort,
                                                             std::move(services));
    bridge->udidProvider = [weak]() -> std::optional<std::string> {
        auto self = weak.lock();
        return self ? self->currentEngine()->preferredDeviceUDID() : std::nullopt;
    };
    bridge->sessionProvider = [weak] {
        auto self = weak.lock();
        return self ? self->mediaSessionInfos() : std::vector<AmbervaleMediaSessionInfo>{};
    };
    bridge->capacityProvider = [weak]() -> std::optional<AmbervaleWorkerCapacity> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        return self->workerCapacity();
    };
    try {
        bridge->start();
    } catch (const Error& error) {
        AmbervaleFileLogger::logLine(
            "media http not started on :" + std::to_string(mediaHTTPPort) + ": " + error.message(), "media");
        return;
    }
    mediaHTTP_ = std::move(bridge);
}

void AmbervaleAgentServer::startInputChannel() {
    auto server = std::make_shared<AmbervaleInputServer>(actor_, inputPort, hid_, *clock);
    server->listenHost = listenHost;
    server->workerName = workerName();
    server->deviceCatalog = deviceCatalog_;
    server->peerProofs = gates_.peerProofs();
    const std::weak_ptr<AmbervaleAgentServer> weak = weak_from_this();
    server->capacityProvider = [weak, inputPort = inputPort] {
        if (auto self = weak.lock()) return self->workerCapacity();
        return AmbervaleWorkerCapacity::empty("Mac Ambervale", inputPort);
    };
    server->sessionLookup = [weak](const std::string& key) -> std::optional<AmbervaleInputServer::SessionMatch> {
        auto self = weak.lock();
        return self ? self->sessionFor(key) : std::nullopt;
    };
    server->verifyPIN = [weak](const std::string& pin) {
        auto self = weak.lock();
        return self && self->gates_.verifyPairingPIN() && self->gates_.verifyPairingPIN()(pin);
    };
    server->authorizeTicket = [weak](const std::string& ticket) {
        auto self = weak.lock();
        if (!self) throw Error("AmbervaleInput", 401, "ticket_invalid");
        return self->gates_.isolation().admitTicket(ticket).subject;
    };
    // Stored before it starts, so relayed viewer input reaches it even when
    // its port could not be bound.
    inputServer_ = server;
    // The catalog serves input, and keeps refreshing whether or not the
    // input port could be bound.
    deviceCatalog_->start(AmbervaleDeviceCatalog::defaultRefreshInterval);
    try {
        server->start();
    } catch (const Error& error) {
        AmbervaleFileLogger::logLine(
            "input channel not started on :" + std::to_string(inputPort) + ": " + error.message(), "input");
        return;
    }
    AmbervaleFileLogger::logLine(
        "input channel listening on :" + std::to_string(inputPort) + " (mutation frames need ticket or pin)", "input");
}

std::string AmbervaleAgentServer::workerName() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || !*host) return "Velto \xC2\xB7 Mac";
    return std::string("Velto \xC2\xB7 ") + host;
}

std::optional<AmbervaleInputServer::SessionMatch> AmbervaleAgentServer::sessionFor(const std::string& key) const {
    auto session = mediaRouter_->session(key);
    if (!session) return std::nullopt;
    return AmbervaleInputServer::SessionMatch{session->key, session->engine};
}

AmbervaleWorkerCapacity AmbervaleAgentServer::workerCapacity() const {
    std::vector<AmbervaleInputServer::ShownSession> shown;
    for (const auto& session : mediaRouter_->sortedSessions()) {
        shown.push_back({session.key, session.target.udid, static_cast<std::int64_t>(session.engine->viewerCount())});
    }
    auto devices = AmbervaleInputServer::inputDevices(deviceCatalog_->devices(), shown);
    return AmbervaleWorkerCapacity::report(workerName(), boundPort().value_or(port), boundMediaPort().value_or(mediaPort),
                                           advertisedInputPort(), boundMediaHTTPPort().value_or(mediaHTTPPort),
                                           mediaSessionInfos(),
                                           static_cast<std::int64_t>(mediaRouter_->sessionCeiling()),
                                           static_cast<std::int64_t>(mediaRouter_->viewerCeiling()),
                                           std::move(devices));
}

std::vector<AmbervaleMediaSessionInfo> AmbervaleAgentServer::mediaSessionInfos() const {
    std::vector<AmbervaleMediaSessionInfo> infos;
    const std::string defaultKey = mediaRouter_->defaultKey();
    for (const auto& session : mediaRouter_->sortedSessions()) {
        infos.push_back(AmbervaleMediaSessionInfo{session.key, session.target.kind, session.target.label,
                                                  session.target.udid, session.key == defaultKey,
                                                  static_cast<std::int64_t>(session.engine->viewerCount()),
                                                  static_cast<std::int64_t>(mediaRouter_->viewerCeiling())});
    }
    return infos;
}

void AmbervaleAgentServer::relayForeignInput(const AmbervaleTouchEvent& event, AmbervaleInputPeer::Reply reply,
                                             const std::string& device, AmbervaleInputServer::RelayedOrigin origin) {
    if (!inputServer_) return;
    inputServer_->applyRelayed(event, device, std::move(origin), std::move(reply));
}

IMediaStreamEngine::PermissionChange AmbervaleAgentServer::permissionForwarder() {
    return [weak = weak_from_this()](bool granted, const std::string& message) {
        auto server = weak.lock();
        if (server && server->onCapturePermissionChange) server->onCapturePermissionChange(granted, message);
    };
}

// The seeded engine becomes the default session "default" again, showing the
// simulator a client chose before the restart.
void AmbervaleAgentServer::startMediaSessions() {
    const std::weak_ptr<AmbervaleAgentServer> weak = weak_from_this();
    seededStreamEngine_->setSessionLabel(std::string(AmbervaleMediaTargetKey::defaultKey));
    // The input server answers on its own workers; the viewer is written to
    // on the main actor only.
    mediaRouter_->setForeignInputHandler([weak](const AmbervaleTouchEvent& event,
                                                const IMediaStreamEngine::Viewer& viewer, const std::string& device) {
        auto server = weak.lock();
        if (!server) return;
        // The input server's replies come framed for its own port; the
        // viewer's connection frames what it sends itself.
        auto reply = [actor = &server->actor_, viewer](Bytes message) {
            Bytes buffer = std::move(message);
            auto payload = AmbervaleFraming::nextFrame(buffer);
            if (!payload) return;
            actor->post([viewer, payload = std::make_shared<const Bytes>(std::move(*payload))] {
                viewer->send(payload, {});
            });
        };
        // The viewer's proof on the media port is what lets its event in; the
        // host's own viewers (the bridge's) were admitted by the bridge.
        auto admitted = [proofs = server->gates_.peerProofs(), peer = viewer->peer()] {
            return peer.empty() || proofs->holds(peer);
        };
        server->relayForeignInput(event, std::move(reply), device, {viewer.get(), std::move(admitted)});
    });
    mediaRouter_->installFallback(std::string(AmbervaleMediaTargetKey::defaultKey), seededStreamEngine_,
                                  seededStreamEngine_->currentTarget());
    mediaRouter_->setOnPermissionChange(permissionForwarder());
    mediaRouter_->setOnRefusal([weak](const AmbervaleStreamRefusal& refusal) {
        auto server = weak.lock();
        AmbervaleFileLogger::logLine("media refusal " + refusal.code + " on :" +
                                         std::to_string(server ? server->mediaPort : 0) + ": " + refusal.message,
                                     "media");
    });
    const auto engine = currentEngine();
    engine->setOnPermissionChange(permissionForwarder());
    engine->start();
    if (lastFocusedDeviceName) engine->focusDevice(*lastFocusedDeviceName, lastFocusedDeviceUDID);
    AmbervaleFileLogger::logLine(
        "media listener + capture started preferred=" + lastFocusedDeviceName.value_or("nil"), "media");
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
    for (auto* listener : {&listener_, &mediaListener_}) {
        if (*listener) (*listener)->cancel();
        listener->reset();
    }
    if (mediaHTTP_) mediaHTTP_->stop();
    mediaHTTP_.reset();
    if (inputServer_) inputServer_->stop();
    inputServer_.reset();
    // A listing still under way hands its answer to the main actor, which
    // may end with this server.
    deviceCatalog_->stop();
    deviceCatalog_->settle();
    for (const auto& connection : connections_) connection->cancel();
    connections_.clear();
    mediaRouter_->stopAll();
    currentEngine()->stop();
}

// ---- Capture targets and app windows ---------------------------------------

std::shared_ptr<IMediaStreamEngine> AmbervaleAgentServer::currentEngine() const {
    if (auto engine = mediaRouter_->defaultEngine()) return engine;
    return seededStreamEngine_;
}

// Whatever key the engine's target carried, clients know the session by the
// router's default key.
AmbervaleStreamTarget AmbervaleAgentServer::currentStreamTarget() const {
    AmbervaleStreamTarget target = currentEngine()->currentTarget();
    target.targetKey = mediaRouter_->defaultKey();
    return target;
}

asio::awaitable<MediaSessionRef> AmbervaleAgentServer::activateMediaSession(AmbervaleStreamTarget target) {
    co_return co_await mediaRouter_->makeDefault(std::move(target), std::nullopt);
}

void AmbervaleAgentServer::retireSimulatorSession(const std::string& udid) {
    const std::string key = AmbervaleMediaTargetKey::simulator(udid);
    if (!mediaRouter_->session(key)) return;
    if (key == mediaRouter_->defaultKey() && !mediaRouter_->defaultIsFallback()) {
        mediaRouter_->resetDefaultToFallback();
    }
    mediaRouter_->retire(key);
}

// The first probe is immediate, so an existing window costs no wait; no
// probe is made once the deadline has passed.
asio::awaitable<std::optional<AmbervaleMacWindow>> AmbervaleAgentServer::pollAppWindow(
    std::optional<std::string> bundleID, std::optional<std::string> ownerName, Clock::Duration timeout) {
    constexpr auto kProbeInterval = std::chrono::milliseconds(400);
    Clock& waits = *clock;
    const Clock::TimePoint deadline = waits.now() + timeout;
    std::shared_ptr<const MacAppsService> service = macApps_;
    for (;;) {
        // A desktop that cannot be read right now has no window yet either.
        auto probe = [service, bundleID, ownerName]() -> std::optional<AmbervaleMacWindow> {
            try {
                return service->primaryWindow(bundleID, ownerName);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
        if (auto window = co_await BlockingWork::run(std::move(probe))) co_return window;
        co_await waits.sleep(kProbeInterval);
        if (waits.now() >= deadline) co_return std::nullopt;
    }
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
std::optional<std::uint16_t> AmbervaleAgentServer::boundMediaPort() const { return portOf(mediaListener_); }
std::optional<std::uint16_t> AmbervaleAgentServer::boundMediaHTTPPort() const {
    return mediaHTTP_ ? mediaHTTP_->boundPort() : std::nullopt;
}
std::optional<std::uint16_t> AmbervaleAgentServer::boundInputPort() const {
    return inputServer_ ? inputServer_->boundPort() : std::nullopt;
}

std::int64_t AmbervaleAgentServer::advertisedInputPort() const { return boundInputPort().value_or(inputPort); }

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
    const bool quiet = request.method == rawValue(AmbervaleRPCMethod::logsReport);
    const std::optional<LogThrottle::HeldBack> lines = admitRequestLines(request, connection);
    if (!quiet && lines) logAgent(requestLine(request));

    AmbervaleJSON result;
    try {
        result = co_await dispatcher_.run(request, connection.id(), admitted);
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
