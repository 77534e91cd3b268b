#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"

#include <stdexcept>

#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "protocol/cloud/CloudCredentialKeys.hpp"
#include "MacAmbervaleKit/cloud/CloudMacBrowserOAuth.hpp"
#include "MacAmbervaleKit/isolation/TeamIsolationController.hpp"
#include "MacAmbervaleKit/media/AmbervaleMediaHTTPOrigins.hpp"
#include "MacAmbervaleKit/reach/AmbervaleAddressCatalog.hpp"
#include "MacAmbervaleKit/core/AmbervaleCrashGuard.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/tools/MCPProcessProxy.hpp"
#include "platform/TeammateSandbox.hpp"
#include "protocol/cloud/VeltoCloudClient.hpp"
#include "protocol/wire/UUIDString.hpp"

namespace velto {
namespace {

std::string joinedWith(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

// The owner's origins text cut into entries at every "," and line feed; the
// entries keep their blanks, which the bridge trims.
std::vector<std::string> originEntries(const std::string& text) {
    std::vector<std::string> entries;
    std::string entry;
    for (char c : text) {
        if (c == ',' || c == '\n') {
            if (!entry.empty()) entries.push_back(entry);
            entry.clear();
        } else {
            entry += c;
        }
    }
    if (!entry.empty()) entries.push_back(entry);
    return entries;
}

void requireEnvironment(const AmbervaleRuntimeEnvironment& env) {
    std::vector<std::string> missing;
    if (!env.mainActor) missing.push_back("mainActor");
    if (!env.clock) missing.push_back("clock");
    if (!env.defaults) missing.push_back("defaults");
    if (!env.notifications) missing.push_back("notifications");
    if (!env.desktop) missing.push_back("desktop");
    if (!env.loginItem) missing.push_back("loginItem");
    if (!env.processRunner) missing.push_back("processRunner");
    if (!env.cloud) missing.push_back("cloud");
    if (!env.tokenStore) missing.push_back("tokenStore");
    if (!env.upnp) missing.push_back("upnp");
    if (!env.isolation) missing.push_back("isolation");
    if (!env.proxyHelper) missing.push_back("proxyHelper");
    if (!env.makeSSHServer) missing.push_back("makeSSHServer");
    if (!env.makeAgentServer) missing.push_back("makeAgentServer");
    if (!env.interfaceAddresses) missing.push_back("interfaceAddresses");
    if (!env.computerName) missing.push_back("computerName");
    if (!missing.empty()) {
        throw std::invalid_argument("AmbervaleRuntime needs " + joinedWith(missing, ", "));
    }
}

}  // namespace

// --- construction ------------------------------------------------------------

std::shared_ptr<AmbervaleRuntime> AmbervaleRuntime::make(AmbervaleRuntimeEnvironment environment) {
    requireEnvironment(environment);
    std::shared_ptr<AmbervaleRuntime> runtime(new AmbervaleRuntime(std::move(environment)));
    runtime->construct();
    return runtime;
}

AmbervaleRuntime::AmbervaleRuntime(AmbervaleRuntimeEnvironment environment)
    : env_(std::move(environment)), upnp_(env_.upnp), defaults_(env_.defaults) {}

AmbervaleRuntime::~AmbervaleRuntime() = default;

void AmbervaleRuntime::construct() {
    mediaHTTPOrigins.set(joinedWith(AmbervaleMediaHTTPOrigins::allowedOrigins(*defaults_), ", "));
    storedMediaHTTPOrigins_ = mediaHTTPOrigins.value();
    mediaHTTPOriginsHandler_ = mediaHTTPOrigins.subscribe([this](const std::string& origins) {
        setMediaHTTPOrigins(origins);
    });
    cloudBaseURL.set(env_.cloud->baseURL());

    clients_ = std::make_unique<AmbervaleClientPresenceStore>(*env_.clock);
    bonjour_ = env_.servicePublisher ? std::make_unique<BonjourAdvertiser>(env_.servicePublisher)
                                     : std::make_unique<BonjourAdvertiser>();
    proxyHelperMemory_.defaults = defaults_;
    observeProxyHelperReloads();
    if (env_.installCrashGuard) env_.installCrashGuard();
    reportIgnoredSettings();
    applyStoredPorts();
    applySandboxLimits();
    removeLeftTeammateGroups();

    chooseProjectsRoot();
    useFixedPIN.set(defaults_->boolean("useFixedPIN").value_or(false));
    autoStartAccepting.set(defaults_->boolean("autoStartAccepting").value_or(false));
    const std::string pin = choosePairingPIN();
    sshServer_ = env_.makeSSHServer(projectsRoot(), sshPort.value(), pin);
    pairingPIN.set(pin);
    agentServer_ = env_.makeAgentServer(projectsRoot(), agentPort.value());
    env_.isolation->setSharedRoot(projectsRoot());
    agentServer_->setPresenceStore(clients_.get());
    wireServerCallbacks();
    subscribeToPresence();
    if (useFixedPIN.value()) persistPIN();
    accessibilityOK.set(env_.desktop->accessibilityTrusted());
    refreshLoginItemStatus();
    requestNotificationAuthorization();
    refreshDirectAddresses();
    connectCloudClient();
    oauthLog_ = CloudMacBrowserOAuth::logMilestonesToHostLog();
    applyStoredCloudSettings();

    if (env_.runLaunchTask) {
        // Posted, so it runs after construction and sees every value set below.
        env_.mainActor->spawn([self = shared_from_this()]() -> boost::asio::awaitable<void> { co_await self->launch(); });
    }
    if (auto message = AmbervaleCrashGuard::recoverAfterCrash(env_.clock->date())) {
        recoveredFromCrash_ = true;
        lastError.set(*message);
    }
    logLaunchLine();
}

// A setting stored with another type than the host reads (a hand edit, an
// older version) counts as missing; the log says which one and why.
void AmbervaleRuntime::reportIgnoredSettings() {
    const std::vector<std::pair<const char*, bool>> settings{
        {"projectsRoot", false}, {"useFixedPIN", true},        {"pairingPIN", false},
        {"autoStartAccepting", true}, {"cloudBaseURL", false}, {"cloudRelayEnabled", true}};
    for (const auto& [key, boolean] : settings) {
        if (!defaults_->has(key)) continue;
        const bool readable = boolean ? defaults_->boolean(key).has_value() : defaults_->string(key).has_value();
        if (!readable) logRuntime(std::string("setting ") + key + " ignored: not " + (boolean ? "a Boolean" : "a text"));
    }
}

// The five service ports may be set in the settings file; the window's and
// the command line's ports still go over them, and none is stored back.
void AmbervaleRuntime::applyStoredPorts() {
    const std::pair<const char*, Published<int>*> ports[] = {{"sshPort", &sshPort},
                                                             {"agentPort", &agentPort},
                                                             {"mediaPort", &mediaPort},
                                                             {"mediaHTTPPort", &mediaHTTPPort},
                                                             {"inputPort", &inputPort}};
    for (const auto& [key, port] : ports) {
        if (!defaults_->has(key)) continue;
        const auto stored = defaults_->integer(key);
        if (!stored || *stored < 1 || *stored > 65535) {
            logRuntime(std::string("setting ") + key + " ignored: not a port number (1-65535)");
            continue;
        }
        port->set(static_cast<int>(*stored));
    }
}

// What each teammate's sandboxes together may take; 0 asks for no limit of
// that kind (a host that cannot place limits then still runs teammates'
// programs, by the owner's choice), and a setting that is not a whole
// number from 0 keeps its default.
void AmbervaleRuntime::applySandboxLimits() {
    SandboxCgroup::Limits limits = TeammateSandbox::defaultLimits();
    const std::pair<const char*, std::uint64_t*> settings[] = {{"sandboxPidsMax", &limits.pids},
                                                               {"sandboxMemoryMax", &limits.memoryBytes}};
    for (const auto& [key, value] : settings) {
        if (!defaults_->has(key)) continue;
        const auto stored = defaults_->integer(key);
        if (!stored || *stored < 0) {
            logRuntime(std::string("setting ") + key + " ignored: not a whole number from 0");
            continue;
        }
        *value = static_cast<std::uint64_t>(*stored);
    }
    TeammateSandbox::setLimits(limits);
}

// Groups of relays that could not leave them (killed outright, with the
// host or alone) hold nothing and would stay until the computer restarts.
void AmbervaleRuntime::removeLeftTeammateGroups() {
    const auto sweep = TeammateSandbox::removeLeftGroups();
    for (const auto& group : sweep.removed) logRuntime("removed the empty teammate group " + group);
    for (const auto& failure : sweep.failed) logRuntime("cannot remove a teammate group: " + failure);
}

void AmbervaleRuntime::wireServerCallbacks() {
    // Both hop in the order the connection's thread reports them, so a
    // login's end never overtakes its beginning.
    sshServer_->setOnAuthSuccess([weak = weak_from_this(), actor = env_.mainActor](std::uint64_t login) {
        actor->post([weak, login] {
            if (auto self = weak.lock()) self->handleSSHAuthenticated(login);
        });
    });
    sshServer_->setOnLoginEnded([weak = weak_from_this(), actor = env_.mainActor](std::uint64_t login) {
        actor->post([weak, login] {
            if (auto self = weak.lock()) self->handleSSHLoginEnded(login);
        });
    });
    agentServer_->setOnCapturePermissionChange([weak = weak_from_this(), actor = env_.mainActor](bool ok, const std::string& detail) {
        actor->post([weak, ok, detail] {
            if (auto self = weak.lock()) self->applyCapturePermissionChange(ok, detail);
        });
    });
    sshServer_->setOnUnexpectedClose(hopping([](AmbervaleRuntime& self) {
        return self.recoverAccepting("SSH listener closed unexpectedly");
    }));
    agentServer_->setOnUnexpectedStop(hopping([](AmbervaleRuntime& self) {
        return self.recoverAccepting("agent listener failed");
    }));
}

void AmbervaleRuntime::subscribeToPresence() {
    clientsCancellable_ = clients_->lastJoinNotice.subscribe([weak = weak_from_this()](const std::optional<std::string>& notice) {
        if (!notice) return;
        if (auto self = weak.lock()) self->notifyClientConnected();
    });
    clientsRefreshCancellable_ = clients_->clients.subscribe([weak = weak_from_this()](const auto&) {
        if (auto self = weak.lock()) self->refreshStatusLine();
    });
}

void AmbervaleRuntime::requestNotificationAuthorization() {
    // The answer only goes to the log: notifications are posted either way.
    try {
        AmbervaleFileLogger::logLine("notification auth granted=" + flagText(env_.notifications->requestAuthorization()),
                                     "clients");
    } catch (const std::exception& error) {
        AmbervaleFileLogger::logLine(std::string("notification auth error ") + error.what(), "clients");
    }
}

void AmbervaleRuntime::connectCloudClient() {
    env_.cloud->setTokenStore(env_.tokenStore);
    env_.tokenStore->preloadAll();
    env_.cloud->setOnAuthChange([weak = weak_from_this(), actor = env_.mainActor](bool signedIn) {
        actor->post([weak, signedIn] {
            if (auto self = weak.lock()) self->applyCloudAuthChange(signedIn);
        });
    });
    env_.cloud->setOnSessionExpired(hopping([](AmbervaleRuntime& self) -> boost::asio::awaitable<void> {
        self.handleCloudSessionExpired();
        co_return;
    }));
}

void AmbervaleRuntime::applyStoredCloudSettings() {
    const auto stored = defaults_->string("cloudBaseURL");
    const auto accepted = stored ? VeltoCloudClient::normalizedBaseURL(*stored) : std::nullopt;
    if (accepted) {
        storeSetting("velto.cloud.baseURL", [&] { env_.cloud->setBaseURL(*stored); });
        cloudBaseURL.set(*accepted);
    } else {
        // The stored text is not repeated: an address may carry credentials.
        if (stored) logRuntime("setting cloudBaseURL refused (neither HTTPS nor loopback HTTP); the built-in address is used");
        storeSetting("velto.cloud.baseURL", [&] { env_.cloud->setBaseURL(VeltoCloudClient::defaultBaseURL); });
        cloudBaseURL.set(VeltoCloudClient::defaultBaseURL);
        storeSetting("cloudBaseURL", [&] { defaults_->setString("cloudBaseURL", VeltoCloudClient::defaultBaseURL); });
    }
    if (auto relay = defaults_->boolean("cloudRelayEnabled")) cloudRelayEnabled.set(*relay);
    cloudSignedIn.set(env_.cloud->isSignedIn());
    cloudEmail.set(env_.cloud->email());
    if (cloudEmail.value() && !cloudEmail.value()->empty()) {
        try {
            env_.tokenStore->setCloudToken(CloudCredentialKeys::lastEmail, *cloudEmail.value());
        } catch (const std::exception&) {
        }
    }
}

void AmbervaleRuntime::logLaunchLine() {
    logRuntime("launch root=" + projectsRootPath.value() + " fixedPIN=" + flagText(useFixedPIN.value()) +
               " ax=" + flagText(accessibilityOK.value()) + " openAtLogin=" + flagText(openAtLogin.value()) +
               " autoStart=" + flagText(autoStartAccepting.value()));
}

std::function<void()> AmbervaleRuntime::hopping(Task task) {
    return [weak = weak_from_this(), actor = env_.mainActor, task = std::move(task)] {
        // The runtime is locked on the main actor, never on the caller's
        // thread, so its last owner can only let go of it there.
        actor->post([weak, task] {
            if (auto self = weak.lock()) self->spawn(task);
        });
    };
}

void AmbervaleRuntime::spawn(Task task) {
    env_.mainActor->spawn([self = shared_from_this(), task = std::move(task)]() -> boost::asio::awaitable<void> {
        co_await task(*self);
    });
}

// --- launch --------------------------------------------------------------------

boost::asio::awaitable<void> AmbervaleRuntime::launch() {
    auto self = shared_from_this();
    co_await evaluateProxyHelperApproval(false);
    co_await checkProxyHelperProtocol();
    co_await checkCloudSessionOnLaunch();
    co_await refreshPermissions(false);
    co_await resumeAcceptingOnLaunch();
    if (cloudSignedIn.value()) co_await refreshTeamSnapshot();
}

boost::asio::awaitable<void> AmbervaleRuntime::resumeAcceptingOnLaunch() {
    auto self = shared_from_this();
    const bool flag = recoveredFromCrash_ && AmbervaleCrashGuard::isAcceptingFlagPresent();
    if (isRunning.value()) co_return;
    if (autoStartAccepting.value()) {
        logRuntime(flag ? "auto-recover accepting after crash" : "auto-start accepting on launch");
    } else if (flag) {
        logRuntime("auto-recover accepting after crash");
    } else {
        co_return;
    }
    co_await startAccepting();
}

boost::asio::awaitable<void> AmbervaleRuntime::checkCloudSessionOnLaunch() {
    auto self = shared_from_this();
    cloudSignedIn.set(env_.cloud->isSignedIn());
    cloudEmail.set(env_.cloud->email());
    const auto lastEmail = env_.cloud->lastEmail();
    const std::string shownEmail = cloudEmail.value().value_or(lastEmail.value_or("-"));
    logRuntime("cloud launch signedIn=" + flagText(cloudSignedIn.value()) + " email=" + shownEmail +
               " relay=" + flagText(cloudRelayEnabled.value()));
    if (!cloudSignedIn.value()) {
        if (cloudRelayEnabled.value() || (lastEmail && !lastEmail->empty())) notifyCloudNeedsSignIn("not signed in");
        co_return;
    }
    std::optional<std::string> failure;
    try {
        const CloudUser user = co_await env_.cloud->fetchMe();
        cloudEmail.set(user.email);
        cloudStatus.set("Signed in as " + user.email);
        logRuntime("cloud session ok email=" + user.email);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        logRuntime("cloud session probe failed: " + *failure);
        cloudSignedIn.set(env_.cloud->isSignedIn());
        if (!cloudSignedIn.value()) notifyCloudNeedsSignIn("session expired");
    }
}

boost::asio::awaitable<void> AmbervaleRuntime::refreshTeamSnapshot() {
    auto self = shared_from_this();
    if (!cloudSignedIn.value()) {
        teamIsolationAllowed.set(false);
        teamIsolationEnabled.set(false);
        teamSnapshot.set(std::nullopt);
        env_.isolation->disarm();
        try {
            env_.tokenStore->removeCloudToken(CloudCredentialKeys::isolationPolicy);
        } catch (const std::exception& error) {
            // Disarmed all the same; the policy is applied only at a registration.
            logRuntime(std::string("isolation policy not removed: ") + error.what());
        }
        co_return;
    }
    try {
        CloudTeamSnapshot snapshot = co_await env_.cloud->fetchTeam();
        const bool manages = snapshot.role == "owner" || snapshot.role == "admin";
        teamSnapshot.set(std::move(snapshot));
        teamIsolationAllowed.set(manages);
    } catch (const std::exception& error) {
        logRuntime(std::string("team snapshot: ") + error.what());
    }
}

// --- status line and client notices --------------------------------------------

void AmbervaleRuntime::refreshStatusLine() {
    if (!isRunning.value()) return;
    const int users = clients_->userCount();
    const int connections = clients_->connectionCount();
    if (connections > 0) {
        lastNotifiedUserCount_ = std::min(lastNotifiedUserCount_, users);
        statusText.set("Accepting · " + std::to_string(users) + " user" + (users == 1 ? "" : "s") + " · " +
                       std::to_string(connections) + " conn · SSH " + std::to_string(sshPort.value()));
    } else {
        lastNotifiedUserCount_ = 0;
        statusText.set("Listening · SSH " + std::to_string(sshPort.value()) + " · agent " +
                       std::to_string(agentPort.value()) + " · 0 users");
    }
}

void AmbervaleRuntime::notifyClientConnected() {
    const int users = clients_->userCount();
    const int connections = clients_->connectionCount();
    lastNotifiedUserCount_ = std::min(lastNotifiedUserCount_, users);
    refreshStatusLine();
    if (lastNotifiedUserCount_ == users) return;
    lastNotifiedUserCount_ = users;
    const std::string counts = "users=" + std::to_string(users) + " planes=" + std::to_string(connections);
    // A join of a client without proof takes the log's host-wide share for
    // such clients: its notice writes a line here and, without a desktop
    // bus, one of the notification centre's. While the share is used up,
    // their notices are not posted: a flood of clients that never give the
    // PIN must not flood the desktop either.
    LogThrottle::HeldBack told;
    if (clients_->lastJoinStanding() == AmbervaleClientPresenceStore::Standing::unproven) {
        const auto admitted = clients_->unprovenLog()->admitHostWide(2);
        if (!admitted) return;
        told = *admitted;
    }
    post(UserNotification{"client-connected-" + randomUUIDString(), "Client connected",
                          "Users online: " + std::to_string(users) + " · Connections: " + std::to_string(connections),
                          true},
         [counts, told](std::optional<std::string> error) {
             AmbervaleFileLogger::logLine((error ? "client notification fail " + *error : "client notification " + counts) +
                                              LogThrottle::heldBackSuffix(told),
                                          "clients");
         });
}

void AmbervaleRuntime::post(const UserNotification& notification, std::function<void(std::optional<std::string>)> done) {
    try {
        env_.notifications->post(notification, std::move(done));
    } catch (const std::exception& error) {
        AmbervaleFileLogger::logLine("notification " + notification.identifier + " not posted: " + error.what(),
                                     "clients");
    }
}

std::vector<AmbervaleDirectAddress> AmbervaleRuntime::refreshDirectAddresses() {
    const std::string seenAt = AmbervaleAddressCatalog::formatSeenAt(env_.clock->date());
    auto addresses = AmbervaleAddressCatalog::build(env_.interfaceAddresses(), sshPort.value(), agentPort.value(),
                                                    mediaPort.value(), remotePublicIP.value(), seenAt);
    directAddresses.set(addresses);
    directAddressesSeenAt.set(seenAt);
    return addresses;
}

void AmbervaleRuntime::handleSSHAuthenticated(std::uint64_t login) {
    sshPresence_[login] = clients_->join("ssh", "SSH · authenticated");
    refreshStatusLine();
}

// A login that accepting's stop already cleared away has nothing to leave.
void AmbervaleRuntime::handleSSHLoginEnded(std::uint64_t login) {
    const auto found = sshPresence_.find(login);
    if (found == sshPresence_.end()) return;
    const std::string presence = found->second;
    sshPresence_.erase(found);
    clients_->leave(presence);
    refreshStatusLine();
}

// --- cloud session events ----------------------------------------------------

void AmbervaleRuntime::applyCloudAuthChange(bool signedIn) {
    cloudSignedIn.set(signedIn);
    cloudEmail.set(env_.cloud->email());
    if (signedIn) return;
    cloudRelayConnected.set(false);
    if (cloudTunnel_) {
        cloudTunnel_->stop();
        cloudTunnel_.reset();
    }
    if (isRunning.value() && cloudRelayEnabled.value()) cloudStatus.set("Sign in on Account for cloud relay");
}

void AmbervaleRuntime::handleCloudSessionExpired() {
    const auto lastEmail = env_.cloud->lastEmail();
    cloudError.set("Cloud session ended" + (lastEmail ? " (" + *lastEmail + ")" : std::string()) +
                   ". Sign in on Account.");
    cloudStatus.set("Sign in on Account for cloud relay");
    post(UserNotification{"cloud-session-ended", "Velto Cloud session ended",
                          "Sign in on the Account tab to restore cloud relay.", true});
    logRuntime("cloud session expired — sign in on Account");
}

// --- exit ----------------------------------------------------------------------

void AmbervaleRuntime::prepareForExit() {
    wantAccepting_ = false;
    ++recoverGeneration_;
    endRecoveryPause();
    // MCP servers are the host's children; none may outlive it.
    if (auto* proxy = MCPProcessProxy::sharedIfMade()) proxy->closeAll();
    AmbervaleCrashGuard::markCleanExit();
}

// --- settings helpers ----------------------------------------------------------

void AmbervaleRuntime::storeSetting(const std::string& key, const std::function<void()>& write) {
    try {
        write();
    } catch (const std::exception& error) {
        logRuntime("setting " + key + " not stored: " + error.what());
    }
}

void AmbervaleRuntime::setMediaHTTPOrigins(const std::string& origins) {
    if (origins == storedMediaHTTPOrigins_) return;
    storedMediaHTTPOrigins_ = origins;
    AmbervaleMediaHTTPOrigins::setAllowedOrigins(*defaults_, originEntries(origins));
}

}  // namespace velto
