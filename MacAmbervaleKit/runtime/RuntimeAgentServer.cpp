#include "MacAmbervaleKit/runtime/RuntimeAgentServer.hpp"

#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/device/input/AmbervaleInputService.hpp"
#include "MacAmbervaleKit/isolation/TeamIsolationController.hpp"
#include "MacAmbervaleKit/media/AmbervaleMediaService.hpp"
#include "native/SimulatorIndigoHID.hpp"
#include "platform/X11SimulatorHIDBackend.hpp"
#include "protocol/wire/AmbervaleWorkerCapacity.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {

std::shared_ptr<SimulatorIndigoHID> RuntimeAgentServer::hostSimulatorHID() {
    return std::make_shared<SimulatorIndigoHID>(std::make_shared<X11SimulatorHIDBackend>(), SystemClock::shared(),
                                                [](std::string message, std::string category) {
                                                    AmbervaleFileLogger::logLine(message, category);
                                                });
}

RuntimeAgentServer::RuntimeAgentServer(MainActor& actor, const std::filesystem::path& root, int port,
                                       std::string listenHost, std::shared_ptr<const IUserDefaults> defaults,
                                       std::shared_ptr<ITeamIsolation> isolation) {
    if (!isolation) isolation = TeamIsolationController::sharedPointer();
    const auto hid = hostSimulatorHID();
    input_ = std::make_shared<AmbervaleInputService>(actor, hid);
    media_ = std::make_shared<AmbervaleMediaService>(actor, hid, isolation);
    server_ = std::make_shared<AmbervaleAgentServer>(actor, root, static_cast<std::uint16_t>(port), isolation);
    server_->listenHost = listenHost;
    media_->listenHost = listenHost;
    input_->listenHost = std::move(listenHost);
    if (defaults) media_->setUserDefaults(std::move(defaults));
    server_->setMediaService(media_);
    server_->setInputService(input_);
}

RuntimeAgentServer::~RuntimeAgentServer() = default;

void RuntimeAgentServer::setProjectsRoot(const std::filesystem::path& root) { server_->projectsRoot = root; }
void RuntimeAgentServer::setPort(std::uint16_t port) { server_->port = port; }
void RuntimeAgentServer::setMediaPort(std::uint16_t port) { media_->mediaPort = port; }
void RuntimeAgentServer::setMediaHTTPPort(std::uint16_t port) { media_->mediaHTTPPort = port; }
void RuntimeAgentServer::setInputPort(std::uint16_t port) { input_->inputPort = port; }
void RuntimeAgentServer::setSSHPort(std::uint16_t port) { server_->sshPort = port; }
void RuntimeAgentServer::setPresenceStore(AmbervaleClientPresenceStore* store) { server_->presenceStore = store; }
void RuntimeAgentServer::setVerifyPairingPIN(VerifyPIN verify) { server_->setVerifyPairingPIN(std::move(verify)); }
void RuntimeAgentServer::setOnCapturePermissionChange(CapturePermissionChange callback) {
    media_->onCapturePermissionChange = std::move(callback);
}
void RuntimeAgentServer::setOnUnexpectedStop(std::function<void()> callback) {
    server_->onUnexpectedStop = std::move(callback);
}

void RuntimeAgentServer::setSimulatorHID(std::shared_ptr<SimulatorIndigoHID> hid) {
    media_->setSimulatorHID(hid);
    input_->setSimulatorHID(std::move(hid));
}

// ---- Lifecycle -------------------------------------------------------------

void RuntimeAgentServer::start() {
    stop();
    logAgent("agent bind :" + std::to_string(server_->port) + " media=:" + std::to_string(media_->mediaPort) +
             " mediaHTTP=:" + std::to_string(media_->mediaHTTPPort) + " input=:" + std::to_string(input_->inputPort));
    // Every part waits and admits on the agent server's clock.
    media_->clock = server_->clock;
    input_->clock = server_->clock;
    server_->startListening();
    startMedia();
    startInputChannel();
    // Input a viewer sends for another simulator goes to the input channel.
    media_->startSessions([input = std::weak_ptr<AmbervaleInputService>(input_)](
                              const AmbervaleTouchEvent& event, const std::string& device,
                              AmbervaleMediaService::RelayedInput relayed) {
        auto channel = input.lock();
        if (!channel) return;
        channel->relayForeignInput(event, device,
                                   {relayed.viewer, std::move(relayed.admitted), std::move(relayed.teammate)},
                                   std::move(relayed.reply));
    });
}

// The listener admits on the agent port's proofs; the bridge's capacity
// report is the host's while its parts exist.
void RuntimeAgentServer::startMedia() {
    media_->startListener(server_->gates().peerProofs());
    std::weak_ptr<AmbervaleAgentServer> server = server_;
    std::weak_ptr<AmbervaleMediaService> media = media_;
    std::weak_ptr<AmbervaleInputService> input = input_;
    media_->startHTTP(server_->gates().peerProofs(), server_->simctlService(),
                      [server, media, input]() -> std::optional<AmbervaleWorkerCapacity> {
                          auto s = server.lock();
                          auto m = media.lock();
                          auto i = input.lock();
                          if (!s || !m || !i) return std::nullopt;
                          return workerCapacity(*s, *m, *i);
                      });
}

// Each callback holds the parts without owning them: once they are gone it
// answers the fallback report, no session, false or a refused ticket.
void RuntimeAgentServer::startInputChannel() {
    std::weak_ptr<AmbervaleAgentServer> server = server_;
    std::weak_ptr<AmbervaleMediaService> media = media_;
    std::weak_ptr<AmbervaleInputService> input = input_;
    AmbervaleInputService::Wiring wiring;
    wiring.simctl = server_->simctlService();
    wiring.peerProofs = server_->gates().peerProofs();
    wiring.capacityProvider = [server, media, input, inputPort = input_->inputPort] {
        auto s = server.lock();
        auto m = media.lock();
        auto i = input.lock();
        if (s && m && i) return workerCapacity(*s, *m, *i);
        return AmbervaleWorkerCapacity::empty("Mac Ambervale", inputPort);
    };
    wiring.sessionLookup = [media](const std::string& key) -> std::optional<AmbervaleInputServer::SessionMatch> {
        auto m = media.lock();
        if (!m) return std::nullopt;
        auto session = m->mediaRouter().session(key);
        if (!session) return std::nullopt;
        return AmbervaleInputServer::SessionMatch{session->key, session->engine};
    };
    wiring.verifyPIN = [server](const std::string& pin) {
        auto s = server.lock();
        return s && s->gates().verifyPairingPIN() && s->gates().verifyPairingPIN()(pin);
    };
    wiring.authorizeTicket = [server](const std::string& ticket) {
        auto s = server.lock();
        if (!s) throw Error("AmbervaleInput", 401, "ticket_invalid");
        return s->gates().isolation().admitTicket(ticket).subject;
    };
    input_->start(std::move(wiring));
}

// The agent server's own lines come first: the stop line opens every start.
void RuntimeAgentServer::stop() {
    server_->stop();
    media_->stopListeners();
    input_->stop();
    media_->stopCapture();
}

AmbervaleWorkerCapacity RuntimeAgentServer::workerCapacity(const AmbervaleAgentServer& server,
                                                           const AmbervaleMediaService& media,
                                                           const AmbervaleInputService& input) {
    const IMediaSessionRouter& router = media.mediaRouter();
    std::vector<AmbervaleInputServer::ShownSession> shown;
    for (const auto& session : router.sortedSessions()) {
        shown.push_back({session.key, session.target.udid, static_cast<std::int64_t>(session.engine->viewerCount())});
    }
    auto devices = AmbervaleInputServer::inputDevices(input.deviceCatalog().devices(), shown);
    return AmbervaleWorkerCapacity::report(
        AmbervaleInputService::workerName(), server.boundPort().value_or(server.port),
        media.boundMediaPort().value_or(media.mediaPort), input.advertisedInputPort(),
        media.boundMediaHTTPPort().value_or(media.mediaHTTPPort), media.mediaSessionInfos(),
        static_cast<std::int64_t>(router.sessionCeiling()), static_cast<std::int64_t>(router.viewerCeiling()),
        std::move(devices));
}

}  // namespace velto
