#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace velto {

class AmbervaleClientPresenceStore;

// The agent server and its sibling listeners (media, media HTTP, input) as
// the runtime drives them. Belongs to the main actor.
class IRuntimeAgentServer {
public:
    using VerifyPIN = std::function<bool(const std::string&)>;
    using CapturePermissionChange = std::function<void(bool ok, const std::string& detail)>;

    virtual ~IRuntimeAgentServer() = default;

    virtual void setProjectsRoot(const std::filesystem::path& root) = 0;
    virtual void setPort(std::uint16_t port) = 0;
    virtual void setMediaPort(std::uint16_t port) = 0;
    virtual void setMediaHTTPPort(std::uint16_t port) = 0;
    virtual void setInputPort(std::uint16_t port) = 0;
    virtual void setSSHPort(std::uint16_t port) = 0;
    // The runtime's store, which outlives the server; the server does not own it.
    virtual void setPresenceStore(AmbervaleClientPresenceStore* store) = 0;
    // Asked for every PIN an agent, media or input request presents.
    virtual void setVerifyPairingPIN(VerifyPIN verify) = 0;
    // When capture starts working or fails.
    virtual void setOnCapturePermissionChange(CapturePermissionChange callback) = 0;
    // When a running listener fails.
    virtual void setOnUnexpectedStop(std::function<void()> callback) = 0;

    // Stops whatever runs, then opens every listener; throws velto::Error
    // when one cannot be created.
    virtual void start() = 0;
    // Closes every listener and connection; never fails.
    virtual void stop() = 0;
};

}  // namespace velto
