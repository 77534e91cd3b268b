#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "MacAmbervaleKit/agent/AmbervaleAgentMethodContext.hpp"

namespace velto {

class AmbervaleInputService;
class AmbervaleMediaService;
class ITeamIsolation;

// What the agent methods see of the host the agent server runs on. It keeps
// the services only methods use (the simulator and apps services, the media
// and input services, the tool stores and the scripts runner), which the
// server's setters hand to it, and reads the server's own settings through
// the view the server gives it, at each call: a service or port set between
// runs reaches the next request. The server owns it and outlives it. Main
// actor, as the interface says.
class AmbervaleAgentServerMethodContext final : public AmbervaleAgentMethodContext {
public:
    // The registries and runners behind the client methods: the process's
    // own for each one left unset. Not owned: one set here must outlive the
    // context.
    struct MethodServices {
        ClientUSBShares* usbShares = nullptr;
        TenantSigningStore* signingStore = nullptr;
        HostAgentRunner* hostAgentRunner = nullptr;
        HostMCPServerStore* mcpStore = nullptr;
        MCPProcessProxy* mcpProxy = nullptr;
    };

    // The agent server's settings as they stand (the runtime sets them before
    // every start), its gates, and the port its listener bound. The server
    // owns all of them.
    struct AgentServerView {
        AmbervaleAgentGates& gates;
        const std::filesystem::path& projectsRoot;
        const std::uint16_t& port;
        const std::uint16_t& sshPort;
        Clock* const& clock;
        const MethodServices& methodServices;
        std::function<std::optional<std::uint16_t>()> boundPort;
    };

    // isolation: the scripts runner's; none means never armed.
    AmbervaleAgentServerMethodContext(AgentServerView server, std::shared_ptr<ITeamIsolation> isolation);

    // The host's own simulator tool and apps service unless others are set.
    void setSimctlService(std::shared_ptr<const SimctlService> service);
    void setMacAppsService(std::shared_ptr<const MacAppsService> service);
    void setMediaService(std::shared_ptr<AmbervaleMediaService> media) { media_ = std::move(media); }
    // The media service; an error when none was handed over.
    AmbervaleMediaService& media() const;
    std::shared_ptr<AmbervaleMediaService> mediaService() const { return media_; }
    void setInputService(std::shared_ptr<const AmbervaleInputService> input) { input_ = std::move(input); }
    void setToolStores(AutomationsStore& automations, ScriptsStore& scripts, HostSkillsStore& skills);

    AmbervaleAgentGates& gates() override { return server_.gates; }
    std::filesystem::path projectsRoot() const override { return server_.projectsRoot; }
    Ports ports() const override;
    Clock& clock() override { return *server_.clock; }

    std::shared_ptr<const SimctlService> simctlService() const override { return simctl_; }
    std::shared_ptr<const MacAppsService> macAppsService() const override { return macApps_; }

    IMediaSessionRouter& mediaRouter() const override;
    std::shared_ptr<IMediaStreamEngine> currentEngine() const override;
    AmbervaleStreamTarget currentStreamTarget() const override;
    boost::asio::awaitable<MediaSessionRef> activateMediaSession(AmbervaleStreamTarget target) override;
    void retireSimulatorSession(const std::string& udid) override;
    std::optional<std::string> focusedDeviceUDID() const override;
    void setFocusedDevice(std::optional<std::string> name, std::optional<std::string> udid) override;

    AutomationsStore& automationsStore() const override;
    ScriptsStore& scriptsStore() const override;
    HostSkillsStore& skillsStore() const override;
    std::shared_ptr<const ScriptsRunner> scriptsRunner() const override { return scriptsRunner_; }

    Source<ClientUSBShares> usbShares() const override;
    Source<TenantSigningStore> signingStore() const override;
    Source<HostAgentRunner> hostAgentRunner() const override;
    Source<HostMCPServerStore> mcpStore() const override;
    Source<MCPProcessProxy> mcpProxy() const override;

private:
    AgentServerView server_;
    std::shared_ptr<const ScriptsRunner> scriptsRunner_;
    std::shared_ptr<const SimctlService> simctl_;
    std::shared_ptr<const MacAppsService> macApps_;
    std::shared_ptr<AmbervaleMediaService> media_;
    std::shared_ptr<const AmbervaleInputService> input_;
    AutomationsStore* automationsStore_ = nullptr;
    ScriptsStore* scriptsStore_ = nullptr;
    HostSkillsStore* skillsStore_ = nullptr;
};

}  // namespace velto
