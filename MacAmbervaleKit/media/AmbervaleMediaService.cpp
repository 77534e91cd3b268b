#include "MacAmbervaleKit/media/AmbervaleMediaService.hpp"

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/device/AmbervaleSimulatorShot.hpp"
#include "MacAmbervaleKit/device/SimctlService.hpp"
#include "MacAmbervaleKit/media/AmbervaleMediaHTTPServer.hpp"
#include "MacAmbervaleKit/media/AmbervaleMediaSessionRouter.hpp"
#include "MacAmbervaleKit/media/DesktopAppleScriptRunner.hpp"
#include "MacAmbervaleKit/media/MediaViewerAdmission.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamEngineAdapter.hpp"
#include "native/SimulatorIndigoHID.hpp"
#include "platform/JSONFileUserDefaults.hpp"
#include "platform/ProcessRunner.hpp"
#include "platform/X11DesktopSession.hpp"
#include "platform/X11EventPoster.hpp"
#include "platform/X11ScreenCaptureStream.hpp"
#include "protocol/wire/AmbervaleFraming.hpp"
#include "protocol/wire/AmbervaleMediaTargetKey.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

namespace asio = boost::asio;

// The media port's bind errors read as the agent port's always have.
constexpr const char* kMediaListenerErrorDomain = "AmbervaleAgent";

// What the host's capture engines work with: the owner's desktop, each
// capture stream on a display connection of its own, the host's simulator
// tool and clock, and the main actor they live on.
SimulatorStreamEngine::Environment hostStreamEnvironment(MainActor& actor) {
    SimulatorStreamEngine::Environment environment;
    environment.mainActor = actor.executor();
    environment.clock = &SystemClock::shared();
    environment.desktop = std::make_shared<X11DesktopSession>();
    environment.makeCaptureStream = [] { return std::make_unique<X11ScreenCaptureStream>(); };
    environment.runner = &ProcessRunner::shared();
    return environment;
}

// One capture engine of this host: the X display's capture, and input
// posted to the same display. Every engine shares the poster's connection.
// The simulator HID layer is read from `hid` as each engine is made, so a
// layer set after the factory was made still reaches the engines made later.
// A teammate viewer's screenshot runs in that teammate's sandbox.
std::function<std::shared_ptr<IMediaStreamEngine>()> hostEngineFactory(
    SimulatorStreamEngine::Environment environment, std::shared_ptr<const std::shared_ptr<SimulatorIndigoHID>> hid,
    std::shared_ptr<ITeamIsolation> isolation) {
    auto services = SimulatorStreamEngine::InputServices{std::make_shared<X11EventPoster>(),
                                                         std::make_shared<DesktopAppleScriptRunner>(environment.desktop)};
    if (isolation) {
        services.teammateShot = [isolation](const std::string& teammate) {
            return AmbervaleSimulatorShot::forTeammate(isolation, teammate);
        };
    }
    return [environment = std::move(environment), services, hid]() -> std::shared_ptr<IMediaStreamEngine> {
        auto engine = SimulatorStreamEngine::create(environment);
        engine->setSimulatorHID(*hid);
        engine->setInputServices(services);
        return std::make_shared<SimulatorStreamEngineAdapter>(std::move(engine));
    };
}

// The input channel's replies come framed for its own port; the viewer's
// connection frames what it sends itself, and is written to on the main
// actor only.
std::function<void(Bytes)> replyToViewer(MainActor& actor, IMediaStreamEngine::Viewer viewer) {
    return [actor = &actor, viewer = std::move(viewer)](Bytes message) {
        Bytes buffer = std::move(message);
        auto payload = AmbervaleFraming::nextFrame(buffer);
        if (!payload) return;
        actor->post([viewer, payload = std::make_shared<const Bytes>(std::move(*payload))] {
            viewer->send(payload, {});
        });
    };
}

}  // namespace

AmbervaleMediaService::AmbervaleMediaService(MainActor& actor, std::shared_ptr<SimulatorIndigoHID> hid,
                                             std::shared_ptr<ITeamIsolation> isolation)
    : actor_(actor), engineHID_(std::make_shared<std::shared_ptr<SimulatorIndigoHID>>(std::move(hid))) {
    const auto makeEngine = hostEngineFactory(hostStreamEnvironment(actor), engineHID_, std::move(isolation));
    mediaRouter_ = std::make_shared<AmbervaleMediaSessionRouter>(actor.executor(), SystemClock::shared(), makeEngine);
    seededStreamEngine_ = makeEngine();
}

AmbervaleMediaService::~AmbervaleMediaService() {
    stopListeners();
    stopCapture();
}

void AmbervaleMediaService::setMediaRouter(std::shared_ptr<IMediaSessionRouter> router,
                                           std::shared_ptr<IMediaStreamEngine> seeded) {
    mediaRouter_ = std::move(router);
    seededStreamEngine_ = std::move(seeded);
}

void AmbervaleMediaService::setSimulatorHID(std::shared_ptr<SimulatorIndigoHID> hid) {
    *engineHID_ = hid;
    // The engines were made with the layer of their time; a router or seeded
    // engine a test set is not the host's and keeps its own.
    std::vector<std::shared_ptr<IMediaStreamEngine>> engines{seededStreamEngine_};
    for (const auto& session : mediaRouter_->sortedSessions()) engines.push_back(session.engine);
    for (const auto& engine : engines) {
        if (auto host = std::dynamic_pointer_cast<SimulatorStreamEngineAdapter>(engine)) {
            host->engine()->setSimulatorHID(hid);
        }
    }
}

// ---- Lifecycle -------------------------------------------------------------

// Every viewer whose peer proved itself starts in the default session; the
// router decides the rest.
void AmbervaleMediaService::startListener(std::shared_ptr<PeerProofs> proofs) {
    mediaListener_ = AmbervaleTCPListener::open(actor_.context(), listenHost, mediaPort, kMediaListenerErrorDomain);
    proofs_ = std::move(proofs);
    const std::weak_ptr<AmbervaleMediaService> weak = weak_from_this();
    viewerAdmission_ = std::make_shared<MediaViewerAdmission>(
        actor_.executor(), *clock, proofs_, [weak](IMediaStreamEngine::Viewer viewer) {
            if (auto self = weak.lock()) self->mediaRouter_->attachViewer(std::move(viewer));
        });
    mediaListener_->start([weak](asio::ip::tcp::socket socket) {
        if (auto self = weak.lock()) self->viewerAdmission_->accept(std::move(socket));
    });
}

// The bridge's providers hold this service weakly: after it is gone they
// answer nothing and an empty list.
void AmbervaleMediaService::startHTTP(std::shared_ptr<PeerProofs> proofs, std::shared_ptr<const SimctlService> simctl,
                                      MediaHTTPRoutes::CapacityProvider capacity) {
    const std::weak_ptr<AmbervaleMediaService> weak = weak_from_this();
    AmbervaleMediaHTTPServer::Services services;
    services.clock = clock;
    services.proofs = std::move(proofs);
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
    bridge->capacityProvider = std::move(capacity);
    try {
        bridge->start();
    } catch (const Error& error) {
        AmbervaleFileLogger::logLine(
            "media http not started on :" + std::to_string(mediaHTTPPort) + ": " + error.message(), "media");
        return;
    }
    mediaHTTP_ = std::move(bridge);
}

void AmbervaleMediaService::startSessions(ForeignInputRelay relay) {
    seededStreamEngine_->setSessionLabel(std::string(AmbervaleMediaTargetKey::defaultKey));
    installForeignInput(std::move(relay));
    mediaRouter_->installFallback(std::string(AmbervaleMediaTargetKey::defaultKey), seededStreamEngine_,
                                  seededStreamEngine_->currentTarget());
    mediaRouter_->setOnPermissionChange(permissionForwarder());
    installRefusalLog();
    const auto engine = currentEngine();
    engine->setOnPermissionChange(permissionForwarder());
    engine->start();
    if (lastFocusedDeviceName) engine->focusDevice(*lastFocusedDeviceName, lastFocusedDeviceUDID);
    AmbervaleFileLogger::logLine(
        "media listener + capture started preferred=" + lastFocusedDeviceName.value_or("nil"), "media");
}

// The viewer's proof on the media port is what lets its event in; the
// host's own viewers (the bridge's) were admitted by the bridge.
void AmbervaleMediaService::installForeignInput(ForeignInputRelay relay) {
    const std::weak_ptr<AmbervaleMediaService> weak = weak_from_this();
    mediaRouter_->setForeignInputHandler([weak, relay = std::move(relay), proofs = proofs_](
                                             const AmbervaleTouchEvent& event,
                                             const IMediaStreamEngine::Viewer& viewer, const std::string& device) {
        auto self = weak.lock();
        if (!self || !relay) return;
        auto admitted = [proofs, peer = viewer->peer()] { return peer.empty() || proofs->holds(peer); };
        relay(event, device,
              RelayedInput{viewer.get(), std::move(admitted), replyToViewer(self->actor_, viewer), viewer->teammate()});
    });
}

void AmbervaleMediaService::installRefusalLog() {
    const std::weak_ptr<AmbervaleMediaService> weak = weak_from_this();
    mediaRouter_->setOnRefusal([weak](const AmbervaleStreamRefusal& refusal) {
        auto self = weak.lock();
        AmbervaleFileLogger::logLine("media refusal " + refusal.code + " on :" +
                                         std::to_string(self ? self->mediaPort : 0) + ": " + refusal.message,
                                     "media");
    });
}

IMediaStreamEngine::PermissionChange AmbervaleMediaService::permissionForwarder() {
    return [weak = weak_from_this()](bool granted, const std::string& message) {
        auto self = weak.lock();
        if (self && self->onCapturePermissionChange) self->onCapturePermissionChange(granted, message);
    };
}

void AmbervaleMediaService::stopListeners() {
    if (mediaListener_) mediaListener_->cancel();
    mediaListener_.reset();
    if (mediaHTTP_) mediaHTTP_->stop();
    mediaHTTP_.reset();
}

void AmbervaleMediaService::stopCapture() {
    mediaRouter_->stopAll();
    currentEngine()->stop();
}

std::optional<std::uint16_t> AmbervaleMediaService::boundMediaPort() const {
    if (!mediaListener_) return std::nullopt;
    return mediaListener_->port();
}

std::optional<std::uint16_t> AmbervaleMediaService::boundMediaHTTPPort() const {
    return mediaHTTP_ ? mediaHTTP_->boundPort() : std::nullopt;
}

// ---- Capture targets ---------------------------------------------------------

std::shared_ptr<IMediaStreamEngine> AmbervaleMediaService::currentEngine() const {
    if (auto engine = mediaRouter_->defaultEngine()) return engine;
    return seededStreamEngine_;
}

// Whatever key the engine's target carried, clients know the session by the
// router's default key.
AmbervaleStreamTarget AmbervaleMediaService::currentStreamTarget() const {
    AmbervaleStreamTarget target = currentEngine()->currentTarget();
    target.targetKey = mediaRouter_->defaultKey();
    return target;
}

asio::awaitable<MediaSessionRef> AmbervaleMediaService::activateMediaSession(AmbervaleStreamTarget target) {
    co_return co_await mediaRouter_->makeDefault(std::move(target), std::nullopt);
}

void AmbervaleMediaService::retireSimulatorSession(const std::string& udid) {
    const std::string key = AmbervaleMediaTargetKey::simulator(udid);
    if (!mediaRouter_->session(key)) return;
    if (key == mediaRouter_->defaultKey() && !mediaRouter_->defaultIsFallback()) {
        mediaRouter_->resetDefaultToFallback();
    }
    mediaRouter_->retire(key);
}

std::vector<AmbervaleMediaSessionInfo> AmbervaleMediaService::mediaSessionInfos() const {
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

}  // namespace velto
