#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/cloud/ICloudTokenStore.hpp"
#include "protocol/cloud/IVeltoCloudClient.hpp"
#include "MacAmbervaleKit/isolation/ITeamIsolationPolicy.hpp"
#include "MacAmbervaleKit/proxy/IProxyHelperApproval.hpp"
#include "MacAmbervaleKit/reach/AmbervaleInterfaceAddress.hpp"
#include "MacAmbervaleKit/reach/ICloudRelayTunnel.hpp"
#include "MacAmbervaleKit/reach/IUPnPPortMapper.hpp"
#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/runtime/IAmbervaleUpdater.hpp"
#include "MacAmbervaleKit/runtime/IRuntimeAgentServer.hpp"
#include "MacAmbervaleKit/runtime/IRuntimeSSHServer.hpp"
#include "platform/IDesktopPermissions.hpp"
#include "platform/IFileManager.hpp"
#include "platform/ILoginItem.hpp"
#include "platform/IPasteboard.hpp"
#include "platform/IServicePublisher.hpp"
#include "platform/IUserDefaults.hpp"
#include "platform/IUserNotifications.hpp"
#include "platform/ProcessRunner.hpp"

namespace velto {

class MainActor;

// Everything the runtime works with that is not its own: the main actor and
// the clock, the platform's services, the neighbouring subsystems and the
// makers of the two servers. standard() gives the host's real ones; tests
// put fakes in their place.
struct AmbervaleRuntimeEnvironment {
    using SSHServerMaker =
        std::function<std::unique_ptr<IRuntimeSSHServer>(const std::filesystem::path& root, int port, const std::string& pin)>;
    using AgentServerMaker = std::function<std::unique_ptr<IRuntimeAgentServer>(const std::filesystem::path& root, int port)>;
    // A relay tunnel for the first relay address and the SSH, agent and
    // media ports it connects streams to; not started.
    using RelayTunnelMaker = std::function<std::shared_ptr<ICloudRelayTunnel>(const std::string& url, int sshPort,
                                                                              int agentPort, int mediaPort)>;

    MainActor* mainActor = nullptr;
    Clock* clock = nullptr;
    std::shared_ptr<IUserDefaults> defaults;
    std::shared_ptr<IUserNotifications> notifications;
    std::shared_ptr<IDesktopPermissions> desktop;
    std::shared_ptr<ILoginItem> loginItem;
    std::shared_ptr<IFileManager> fileManager;
    // Runs lsof and ps for the listen-port checks.
    IProcessRunner* processRunner = nullptr;
    // Bonjour announcements; none means the system's (Avahi).
    std::shared_ptr<IServicePublisher> servicePublisher;
    std::shared_ptr<IVeltoCloudClient> cloud;
    std::shared_ptr<ICloudTokenStore> tokenStore;
    std::shared_ptr<IUPnPPortMapper> upnp;
    // Arming, disarming and the shared root of private workspaces.
    ITeamIsolationPolicy* isolation = nullptr;
    std::shared_ptr<IProxyHelperApproval> proxyHelper;
    SSHServerMaker makeSSHServer;
    AgentServerMaker makeAgentServer;
    RelayTunnelMaker makeRelayTunnel;

    // The interfaces' addresses (IPv4 only) for the direct-address list.
    std::function<std::vector<AmbervaleInterfaceAddress>()> interfaceAddresses;
    // The computer's name people read; "" when it has none.
    std::function<std::string()> computerName;
    // Lets the owner pick a folder, starting at the given one; none when
    // cancelled or when there is no one to ask.
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> chooseFolder;
    // Puts the host's window in front of the owner, when it has one.
    std::function<void()> bringToFront;
    std::function<void()> installCrashGuard;
    // The owner's home folder, where "Projects" is made by default.
    std::filesystem::path homeFolder;
    // --- internet access, diagnostics, relaunch and updates
    // The desktop's clipboard for the copy actions.
    std::shared_ptr<IPasteboard> pasteboard;
    // Opens an https (or loopback http) address in the owner's browser;
    // blocks, so the runtime calls it on a worker.
    std::function<void(const std::string&)> openURL;
    // Starts this host again once this process has ended.
    std::function<void()> relaunchAfterExit;
    // Ends the application; the headless host stops accepting, prepares
    // for exit and exits 0.
    std::function<void()> terminate;
    // Stages and installs releases; none leaves installUpdate without an updater.
    std::shared_ptr<IAmbervaleUpdater> updater;
    // Whether construction starts the launch task; tests may run launch() themselves.
    bool runLaunchTask = true;

    // The host's own services on this machine. The servers listen on
    // listenHost (every interface unless given).
    static AmbervaleRuntimeEnvironment standard(MainActor& actor, std::string listenHost = "0.0.0.0");
};

}  // namespace velto
