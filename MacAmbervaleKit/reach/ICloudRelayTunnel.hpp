#pragma once

namespace velto {

// The host's end of the cloud relay, as the runtime drives it once made.
class ICloudRelayTunnel {
public:
    virtual ~ICloudRelayTunnel() = default;

    // Connects, and reconnects after a loss, until stopped.
    virtual void start() = 0;
    // Closes the relay connection and every local connection it carries.
    virtual void stop() = 0;
};

}  // namespace velto
