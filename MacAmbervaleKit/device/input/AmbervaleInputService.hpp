#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/device/AmbervaleDeviceCatalog.hpp"
#include "MacAmbervaleKit/device/input/AmbervaleInputServer.hpp"
#include "protocol/wire/AmbervaleBonjour.hpp"

namespace velto {

class MainActor;
class SimctlService;
class SimulatorIndigoHID;

// The input port from one start of accepting to its stop: a new input
// server each run, wired to what the runtime hands over, and the cached
// simulator list it checks devices against, refreshed every 10 s while the
// run lasts. Input a media viewer sent for another simulator reaches the
// run's server here, even when its port could not be bound.
//
// Everything here belongs to the main actor.
class AmbervaleInputService {
public:
    // hid: the layer events are injected through, on each device's own display.
    AmbervaleInputService(MainActor& actor, std::shared_ptr<SimulatorIndigoHID> hid);
    ~AmbervaleInputService();
    AmbervaleInputService(const AmbervaleInputService&) = delete;
    AmbervaleInputService& operator=(const AmbervaleInputService&) = delete;

    // Set by the runtime before every start.
    std::uint16_t inputPort = AmbervaleBonjour::defaultInputPort;
    std::string listenHost = "0.0.0.0";
    Clock* clock = &SystemClock::shared();

    // What a run's server asks its owner: the host's capacity, the capture
    // session showing a key, and the credential checks of the agent port.
    struct Wiring {
        std::shared_ptr<const SimctlService> simctl;
        std::shared_ptr<PeerProofs> peerProofs;
        std::function<AmbervaleWorkerCapacity()> capacityProvider;
        std::function<std::optional<AmbervaleInputServer::SessionMatch>(const std::string& key)> sessionLookup;
        AmbervaleLanAuth::VerifyPIN verifyPIN;
        std::function<std::string(const std::string& ticket)> authorizeTicket;
    };

    // Stops any previous run, then makes, wires and starts this run's
    // server and the catalog's refresh. A port that cannot be bound is
    // logged; the run goes on without it.
    void start(Wiring wiring);
    // Closes the port and every peer, and ends the catalog's refresh.
    void stop();

    // Applies input a media viewer sent for `device`; replies go to `reply`.
    // Dropped while no run exists.
    void relayForeignInput(const AmbervaleTouchEvent& event, const std::string& device,
                           AmbervaleInputServer::RelayedOrigin origin, AmbervaleInputPeer::Reply reply);

    // The layer the next run injects through.
    void setSimulatorHID(std::shared_ptr<SimulatorIndigoHID> hid) { hid_ = std::move(hid); }
    const std::shared_ptr<SimulatorIndigoHID>& simulatorHID() const { return hid_; }

    // The cached simulator list: made with the channel, refreshed only while
    // a run lasts.
    AmbervaleDeviceCatalog& deviceCatalog() { return *deviceCatalog_; }
    const AmbervaleDeviceCatalog& deviceCatalog() const { return *deviceCatalog_; }

    // The server of the current run; none before the first start and after stop.
    AmbervaleInputServer* inputServer() const { return inputServer_.get(); }
    // Bound by the current run: none while the port is not listening.
    std::optional<std::uint16_t> boundInputPort() const;
    // The port clients are told: the bound one while listening, else the
    // configured one.
    std::int64_t advertisedInputPort() const { return boundInputPort().value_or(inputPort); }

    // "Velto · <host name>": how the capacity report and the input port name
    // this host.
    static std::string workerName();

private:
    MainActor& actor_;
    std::shared_ptr<SimulatorIndigoHID> hid_;
    std::shared_ptr<AmbervaleDeviceCatalog> deviceCatalog_;
    std::shared_ptr<AmbervaleInputServer> inputServer_;
};

}  // namespace velto
