#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/media/IMediaSessionRouter.hpp"
#include "protocol/wire/AmbervaleStreamTarget.hpp"

namespace velto {

class AmbervaleAgentGates;
class AutomationsStore;
class ClientUSBShares;
class HostAgentRunner;
class HostMCPServerStore;
class HostSkillsStore;
class MacAppsService;
class MCPProcessProxy;
class ScriptsRunner;
class ScriptsStore;
class SimctlService;
class TenantSigningStore;

// What an agent method may touch: the gates' record of who is asking, the
// services the methods call, the host's ports and folders, and the default
// capture session. A method sees this and its call, never the server that
// listens for it; whoever serves the port fills it in. Main actor, except
// where a member says otherwise.
class AmbervaleAgentMethodContext {
public:
    // A service found when a method first needs it, on the thread that asks
    // (the host's own MCP store opens the keyring, say).
    template <class Service>
    using Source = std::function<Service&()>;

    // The host's ports as configured, and as bound by the running listeners
    // (none while one is not running).
    struct Ports {
        std::uint16_t agent = 0;
        std::uint16_t media = 0;
        std::uint16_t mediaHTTP = 0;
        std::uint16_t input = 0;
        // Served by another server, but never a port a client may stop.
        std::uint16_t ssh = 0;
        std::optional<std::uint16_t> boundAgent;
        std::optional<std::uint16_t> boundMedia;
        std::optional<std::uint16_t> boundMediaHTTP;
        std::optional<std::uint16_t> boundInput;

        // The input port clients are told: the bound one while the input
        // channel runs, else the configured one.
        std::int64_t advertisedInput() const { return boundInput.value_or(input); }
    };

    virtual ~AmbervaleAgentMethodContext() = default;

    // The claims, roles and team isolation behind each connection.
    virtual AmbervaleAgentGates& gates() = 0;
    virtual std::filesystem::path projectsRoot() const = 0;
    virtual Ports ports() const = 0;
    // The time source of the waits a method makes.
    virtual Clock& clock() = 0;

    // Read at every call: another may be set between runs.
    virtual std::shared_ptr<const SimctlService> simctlService() const = 0;
    virtual std::shared_ptr<const MacAppsService> macAppsService() const = 0;

    // The capture sessions as the media side keeps them: the router, the
    // engine of the default session (else the engine that exists before any
    // session), and the default session's target under the router's default
    // key.
    virtual IMediaSessionRouter& mediaRouter() const = 0;
    virtual std::shared_ptr<IMediaStreamEngine> currentEngine() const = 0;
    virtual AmbervaleStreamTarget currentStreamTarget() const = 0;
    // Makes the target's capture session the default; the router's refusal
    // passes through.
    virtual boost::asio::awaitable<MediaSessionRef> activateMediaSession(AmbervaleStreamTarget target) = 0;
    // Drops the simulator's capture session, handing the default back to the
    // fallback first when it was the default.
    virtual void retireSimulatorSession(const std::string& udid) = 0;
    // The simulator a client chose last by booting, focusing or streaming
    // it, which capture points at again at each start.
    virtual std::optional<std::string> focusedDeviceUDID() const = 0;
    virtual void setFocusedDevice(std::optional<std::string> name, std::optional<std::string> udid) = 0;

    // The host tool stores and the scripts runner; usable from worker
    // threads.
    virtual AutomationsStore& automationsStore() const = 0;
    virtual ScriptsStore& scriptsStore() const = 0;
    virtual HostSkillsStore& skillsStore() const = 0;
    virtual std::shared_ptr<const ScriptsRunner> scriptsRunner() const = 0;

    // What the client methods keep: USB shares, teammates' signing material,
    // coding-agent jobs, MCP servers and their processes.
    virtual Source<ClientUSBShares> usbShares() const = 0;
    virtual Source<TenantSigningStore> signingStore() const = 0;
    virtual Source<HostAgentRunner> hostAgentRunner() const = 0;
    virtual Source<HostMCPServerStore> mcpStore() const = 0;
    virtual Source<MCPProcessProxy> mcpProxy() const = 0;
};

}  // namespace velto
