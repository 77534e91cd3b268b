#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velto {

// The host's end of the cloud relay, as the runtime drives it once made.
// The owner sets the provider and the state handler before start().
class ICloudRelayTunnel {
public:
    // Builds the relay address afresh (with the current access token) before
    // every connection attempt; throws when it cannot, and the exception's
    // text becomes the detail of a (false, detail) report.
    using URLProvider = std::function<std::string()>;
    // Connected state and an optional detail, always called on the main actor.
    using StateHandler = std::function<void(bool connected, std::optional<std::string> detail)>;

    virtual ~ICloudRelayTunnel() = default;

    virtual void setURLProvider(URLProvider provider) = 0;
    virtual void setOnStateChange(StateHandler handler) = 0;
    // Connects, and reconnects after a loss, until stopped.
    virtual void start() = 0;
    // Closes the relay connection and every local connection it carries,
    // then reports (false, none).
    virtual void stop() = 0;
    virtual bool isConnected() const = 0;
};

}  // namespace velto
