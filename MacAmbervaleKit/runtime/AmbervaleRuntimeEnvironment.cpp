#include "MacAmbervaleKit/runtime/AmbervaleRuntimeEnvironment.hpp"

#include <cstdlib>

#include "protocol/cloud/VeltoCloudClient.hpp"
#include "MacAmbervaleKit/cloud/MacCloudTokenStore.hpp"
#include "MacAmbervaleKit/isolation/TeamIsolationController.hpp"
#include "MacAmbervaleKit/isolation/TenantSigningStore.hpp"
#include "MacAmbervaleKit/tools/TenantHostToolsStore.hpp"
#include "MacAmbervaleKit/proxy/ProxyHelperApprovalFlow.hpp"
#include "MacAmbervaleKit/reach/AmbervaleAddressCatalog.hpp"
#include "MacAmbervaleKit/reach/MacCloudRelayTunnel.hpp"
#include "MacAmbervaleKit/reach/UPnPPortMapper.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleUpdater.hpp"
#include "MacAmbervaleKit/runtime/BonjourAdvertiser.hpp"
#include "MacAmbervaleKit/core/AmbervaleCrashGuard.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/core/PinAttemptLimiter.hpp"
#include "MacAmbervaleKit/runtime/RuntimeAgentServer.hpp"
#include "MacAmbervaleKit/runtime/RuntimeSSHServer.hpp"
#include "platform/AppFolders.hpp"
#include "platform/DetachedLaunch.hpp"
#include "platform/JSONFileUserDefaults.hpp"
#include "platform/LinuxFileManager.hpp"
#include "platform/LinuxUserNotifications.hpp"
#include "platform/PlatformUUID.hpp"
#include "platform/X11DesktopPermissions.hpp"
#include "platform/XclipPasteboard.hpp"
#include "platform/XDGAutostartLoginItem.hpp"

namespace velto {
namespace {

void logLine(std::string message, std::string category) { AmbervaleFileLogger::logLine(message, category); }

// The proxy flow over the helper of the bundle this host runs from; the
// user part edits $XDG_CONFIG_HOME's git and editor settings.
std::shared_ptr<IProxyHelperApproval> makeProxyFlow(std::shared_ptr<IUserNotifications> notifications) {
    const auto bundle = AmbervaleProxyHelper::Locations::runningBundle();
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    auto helper = std::make_shared<AmbervaleProxyHelper>(AmbervaleProxyHelper::Locations::standard(bundle), notifications);
    auto user = std::make_shared<AmbervaleUserProxy>(
        configHome && *configHome ? std::filesystem::path(configHome) : AppFolders::homeFolder() / ".config",
        ProcessRunner::shared());
    return std::make_shared<ProxyHelperApprovalFlow>(helper, bundle, std::move(notifications), user);
}

constexpr const char* kCloudBaseURLKey = "velto.cloud.baseURL";

// The one cloud client, given what it cannot reach from the protocol layer:
// the address setting, the main actor, the clock and the machine's id.
std::shared_ptr<VeltoCloudClient> makeCloudClient(MainActor& actor, std::shared_ptr<IUserDefaults> defaults) {
    VeltoCloudClient::Options options;
    options.readBaseURL = [defaults] { return defaults->string(kCloudBaseURLKey); };
    options.writeBaseURL = [defaults](const std::string& accepted) { defaults->setString(kCloudBaseURLKey, accepted); };
    options.postToMainActor = [&actor](std::function<void()> work) { actor.post(std::move(work)); };
    options.now = [] { return SystemClock::shared().date(); };
    options.platformUUID = PlatformUUID::read();
    return VeltoCloudClient::make(std::move(options));
}

}  // namespace

AmbervaleRuntimeEnvironment AmbervaleRuntimeEnvironment::standard(MainActor& actor, std::string listenHost) {
    AmbervaleRuntimeEnvironment env;
    env.mainActor = &actor;
    env.clock = &SystemClock::shared();
    env.defaults = std::make_shared<JSONFileUserDefaults>(JSONFileUserDefaults::defaultFile(), logLine);
    env.notifications = std::make_shared<LinuxUserNotifications>(logLine);
    env.desktop = std::make_shared<X11DesktopPermissions>();
    env.loginItem = std::make_shared<XDGAutostartLoginItem>();
    env.fileManager = std::make_shared<LinuxFileManager>();
    env.processRunner = &ProcessRunner::shared();
    // A program run without a limit of its own is named in the host log.
    ProcessRunner::setLog(logLine);
    env.cloud = makeCloudClient(actor, env.defaults);
    // The runtime attaches it to the client and preloads it before any other use.
    env.tokenStore = MacCloudTokenStore::shared();
    env.upnp = std::make_shared<UPnPPortMapper>();
    env.isolation = &TeamIsolationController::shared();
    TenantSigningStore::shared().attachTo(TeamIsolationController::shared());
    // Admitted teammates find the owner's developer tools first on PATH.
    TenantHostToolsStore::shared().attachTo(TeamIsolationController::shared());
    env.proxyHelper = makeProxyFlow(env.notifications);
    // A restart must not forget who logged in: those addresses are spared
    // when wrong PINs from many others pause the rest.
    PinAttemptLimiter::shared()->keepKnownAddressesIn(AppFolders::applicationFolder() /
                                                      PinAttemptLimiter::kKnownAddressesFileName);
    env.makeSSHServer = [listenHost](const std::filesystem::path& root, int port, const std::string& pin) {
        return std::make_unique<RuntimeSSHServer>(root, port, pin, listenHost);
    };
    env.makeAgentServer = [&actor, listenHost, defaults = env.defaults](const std::filesystem::path& root, int port) {
        return std::make_unique<RuntimeAgentServer>(actor, root, port, listenHost, defaults);
    };
    env.makeRelayTunnel = [&actor](const std::string& url, int sshPort, int agentPort, int mediaPort) {
        return std::make_shared<MacCloudRelayTunnel>(actor, SystemClock::shared(), url,
                                                     MacCloudRelayTunnel::Ports{sshPort, agentPort, mediaPort});
    };
    // Only where the servers listen: an address they do not answer at is
    // no address a client can dial.
    env.interfaceAddresses = [listenHost] {
        return AmbervaleAddressCatalog::reachableThrough(AmbervaleAddressCatalog::interfaceAddresses(false),
                                                         listenHost);
    };
    env.computerName = [] { return BonjourAdvertiser::systemHostName(); };
    env.installCrashGuard = [] { AmbervaleCrashGuard::install(); };
    env.pasteboard = std::make_shared<XclipPasteboard>(XclipPasteboard::environmentDisplay(), logLine);
    // An argument vector, never a shell: the address is one argument.
    env.openURL = [](const std::string& address) { DetachedLaunch::start({"xdg-open", address}); };
    env.relaunchAfterExit = [] { AmbervaleCrashGuard::relaunchAfterExit(); };
    env.updater = std::make_shared<AmbervaleUpdater>(AmbervaleUpdater::standard());
    env.homeFolder = AppFolders::homeFolder();
    return env;
}

}  // namespace velto
