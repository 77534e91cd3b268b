#include "MacAmbervaleKit/device/input/AmbervaleInputService.hpp"

#include <unistd.h>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/device/SimctlService.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {

AmbervaleInputService::AmbervaleInputService(MainActor& actor, std::shared_ptr<SimulatorIndigoHID> hid)
    : actor_(actor),
      hid_(std::move(hid)),
      deviceCatalog_(std::make_shared<AmbervaleDeviceCatalog>(actor.executor(), SystemClock::shared(), nullptr)) {}

AmbervaleInputService::~AmbervaleInputService() { stop(); }

void AmbervaleInputService::start(Wiring wiring) {
    stop();
    auto server = std::make_shared<AmbervaleInputServer>(actor_, inputPort, hid_, *clock);
    server->listenHost = listenHost;
    server->workerName = workerName();
    server->deviceCatalog = deviceCatalog_;
    server->peerProofs = std::move(wiring.peerProofs);
    server->capacityProvider = std::move(wiring.capacityProvider);
    server->sessionLookup = std::move(wiring.sessionLookup);
    server->verifyPIN = std::move(wiring.verifyPIN);
    server->authorizeTicket = std::move(wiring.authorizeTicket);
    // Stored before it starts, so relayed viewer input reaches it even when
    // its port could not be bound.
    inputServer_ = server;
    // The catalog serves input, and keeps refreshing whether or not the
    // input port could be bound.
    if (wiring.simctl) deviceCatalog_->listThrough(std::move(wiring.simctl));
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

void AmbervaleInputService::stop() {
    if (inputServer_) inputServer_->stop();
    inputServer_.reset();
    // A listing still under way hands its answer to the main actor, which
    // may end with this channel.
    deviceCatalog_->stop();
    deviceCatalog_->settle();
}

void AmbervaleInputService::relayForeignInput(const AmbervaleTouchEvent& event, const std::string& device,
                                              AmbervaleInputServer::RelayedOrigin origin,
                                              AmbervaleInputPeer::Reply reply) {
    if (!inputServer_) return;
    inputServer_->applyRelayed(event, device, std::move(origin), std::move(reply));
}

std::optional<std::uint16_t> AmbervaleInputService::boundInputPort() const {
    return inputServer_ ? inputServer_->boundPort() : std::nullopt;
}

std::string AmbervaleInputService::workerName() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || !*host) return "Velto \xC2\xB7 Mac";
    return std::string("Velto \xC2\xB7 ") + host;
}

}  // namespace velto
