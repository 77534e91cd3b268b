#include "MacAmbervaleKit/agent/AmbervaleAgentServerMethodContext.hpp"

#include "MacAmbervaleKit/device/DesktopSimulatorAppWindows.hpp"
#include "MacAmbervaleKit/device/MacAppsService.hpp"
#include "MacAmbervaleKit/device/SimctlService.hpp"
#include "MacAmbervaleKit/device/input/AmbervaleInputService.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentRunner.hpp"
#include "MacAmbervaleKit/isolation/ClientUSBShares.hpp"
#include "MacAmbervaleKit/isolation/TenantSigningStore.hpp"
#include "MacAmbervaleKit/media/AmbervaleMediaService.hpp"
#include "MacAmbervaleKit/tools/AutomationsStore.hpp"
#include "MacAmbervaleKit/tools/HostMCPServerStore.hpp"
#include "MacAmbervaleKit/tools/HostSkillsStore.hpp"
#include "MacAmbervaleKit/tools/MCPProcessProxy.hpp"
#include "MacAmbervaleKit/tools/ScriptsRunner.hpp"
#include "MacAmbervaleKit/tools/ScriptsStore.hpp"
#include "platform/ProcessRunner.hpp"
#include "platform/X11DesktopSession.hpp"
#include "protocol/wire/AmbervaleBonjour.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

// The host's own simulator tool, showing the simulator app on the owner's
// desktop when there is one.
std::shared_ptr<const SimctlService> hostSimctlService() {
    return std::make_shared<SimctlService>(ProcessRunner::shared(),
                                           DesktopSimulatorAppWindows::forHost(SystemClock::shared()));
}

// The host's apps, windows and displays on the X display named by $DISPLAY.
std::shared_ptr<const MacAppsService> hostMacAppsService() {
    return std::make_shared<const MacAppsService>(std::make_shared<X11DesktopSession>());
}

// The service set on the server, else the process's own, found when first
// asked for.
template <class Service>
AmbervaleAgentMethodContext::Source<Service> setOrShared(Service* set) {
    return [set]() -> Service& { return set ? *set : Service::shared(); };
}

}  // namespace

AmbervaleAgentServerMethodContext::AmbervaleAgentServerMethodContext(AgentServerView server,
                                                                     std::shared_ptr<ITeamIsolation> isolation)
    : server_(std::move(server)),
      scriptsRunner_(std::make_shared<const ScriptsRunner>(std::move(isolation))),
      simctl_(hostSimctlService()),
      macApps_(hostMacAppsService()) {}

void AmbervaleAgentServerMethodContext::setSimctlService(std::shared_ptr<const SimctlService> service) {
    simctl_ = service ? std::move(service) : hostSimctlService();
}

void AmbervaleAgentServerMethodContext::setMacAppsService(std::shared_ptr<const MacAppsService> service) {
    macApps_ = service ? std::move(service) : hostMacAppsService();
}

void AmbervaleAgentServerMethodContext::setToolStores(AutomationsStore& automations, ScriptsStore& scripts,
                                                      HostSkillsStore& skills) {
    automationsStore_ = &automations;
    scriptsStore_ = &scripts;
    skillsStore_ = &skills;
}

// Ports of listeners nobody handed over read as their defaults, unbound.
AmbervaleAgentMethodContext::Ports AmbervaleAgentServerMethodContext::ports() const {
    Ports ports;
    ports.agent = server_.port;
    ports.media = AmbervaleBonjour::defaultMediaPort;
    ports.mediaHTTP = AmbervaleBonjour::defaultMediaHTTPPort;
    ports.input = AmbervaleBonjour::defaultInputPort;
    ports.ssh = server_.sshPort;
    ports.boundAgent = server_.boundPort();
    if (media_) {
        ports.media = media_->mediaPort;
        ports.mediaHTTP = media_->mediaHTTPPort;
        ports.boundMedia = media_->boundMediaPort();
        ports.boundMediaHTTP = media_->boundMediaHTTPPort();
    }
    if (input_) {
        ports.input = input_->inputPort;
        ports.boundInput = input_->boundInputPort();
    }
    return ports;
}

// ---- Capture sessions --------------------------------------------------------
// The media service answers for the capture sessions itself: a method
// reaches the router through it, never through the agent server.

AmbervaleMediaService& AmbervaleAgentServerMethodContext::media() const {
    if (!media_) throw Error("AmbervaleAgent", 503, "capture is not available on this host");
    return *media_;
}

IMediaSessionRouter& AmbervaleAgentServerMethodContext::mediaRouter() const { return media().mediaRouter(); }

std::shared_ptr<IMediaStreamEngine> AmbervaleAgentServerMethodContext::currentEngine() const {
    return media().currentEngine();
}

AmbervaleStreamTarget AmbervaleAgentServerMethodContext::currentStreamTarget() const {
    return media().currentStreamTarget();
}

boost::asio::awaitable<MediaSessionRef> AmbervaleAgentServerMethodContext::activateMediaSession(
    AmbervaleStreamTarget target) {
    return media().activateMediaSession(std::move(target));
}

void AmbervaleAgentServerMethodContext::retireSimulatorSession(const std::string& udid) {
    media().retireSimulatorSession(udid);
}

std::optional<std::string> AmbervaleAgentServerMethodContext::focusedDeviceUDID() const {
    return media().lastFocusedDeviceUDID;
}

void AmbervaleAgentServerMethodContext::setFocusedDevice(std::optional<std::string> name,
                                                         std::optional<std::string> udid) {
    AmbervaleMediaService& service = media();
    service.lastFocusedDeviceName = std::move(name);
    service.lastFocusedDeviceUDID = std::move(udid);
}

// ---- Stores and runners ------------------------------------------------------

AutomationsStore& AmbervaleAgentServerMethodContext::automationsStore() const {
    return automationsStore_ ? *automationsStore_ : AutomationsStore::shared();
}

ScriptsStore& AmbervaleAgentServerMethodContext::scriptsStore() const {
    return scriptsStore_ ? *scriptsStore_ : ScriptsStore::shared();
}

HostSkillsStore& AmbervaleAgentServerMethodContext::skillsStore() const {
    return skillsStore_ ? *skillsStore_ : HostSkillsStore::shared();
}

auto AmbervaleAgentServerMethodContext::usbShares() const -> Source<ClientUSBShares> {
    return setOrShared(server_.methodServices.usbShares);
}

auto AmbervaleAgentServerMethodContext::signingStore() const -> Source<TenantSigningStore> {
    return setOrShared(server_.methodServices.signingStore);
}

auto AmbervaleAgentServerMethodContext::hostAgentRunner() const -> Source<HostAgentRunner> {
    return setOrShared(server_.methodServices.hostAgentRunner);
}

auto AmbervaleAgentServerMethodContext::mcpStore() const -> Source<HostMCPServerStore> {
    return setOrShared(server_.methodServices.mcpStore);
}

auto AmbervaleAgentServerMethodContext::mcpProxy() const -> Source<MCPProcessProxy> {
    return setOrShared(server_.methodServices.mcpProxy);
}

}  // namespace velto
