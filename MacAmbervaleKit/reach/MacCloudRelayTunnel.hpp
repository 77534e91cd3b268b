#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "MacAmbervaleKit/reach/ICloudRelayTunnel.hpp"
#include "protocol/relay/RelayWebSocket.hpp"

namespace velto {

class Clock;
class CloudRelayMacTunnel;
class MainActor;

// The runtime's relay tunnel: the protocol library's tunnel with the host's
// clock feeding its timers, its sockets on the main actor's context (on a
// strand of their own) and its reports posted to the main actor.
//
// The protocol tunnel takes its provider and handler at creation, while the
// runtime sets them after making this object, so the tunnel itself is made
// on the first start() or stop(). Called on the main actor only.
class MacCloudRelayTunnel final : public ICloudRelayTunnel {
public:
    struct Ports {
        int ssh = 0;
        int agent = 0;
        int media = 0;
    };

    MacCloudRelayTunnel(MainActor& actor, Clock& clock, std::string url, Ports ports, RelayTLSOptions tls = {});
    ~MacCloudRelayTunnel() override;

    void setURLProvider(URLProvider provider) override;
    void setOnStateChange(StateHandler handler) override;
    void start() override;
    void stop() override;
    bool isConnected() const override;

private:
    CloudRelayMacTunnel& tunnel();

    MainActor& actor_;
    Clock& clock_;
    std::string url_;
    Ports ports_;
    RelayTLSOptions tls_;
    URLProvider urlProvider_;
    StateHandler onStateChange_;
    std::shared_ptr<CloudRelayMacTunnel> tunnel_;
};

}  // namespace velto
