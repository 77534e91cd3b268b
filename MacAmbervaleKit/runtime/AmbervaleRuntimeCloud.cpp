// The runtime's presence in the cloud's device directory: registration, the
// heartbeat every 30 s, the relay tunnel and the final heartbeat at the
// stop; also the sign-in notice and the proxy helper's status.

#include <chrono>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"
#include "protocol/cloud/CloudCredentialKeys.hpp"
#include "protocol/wire/AmbervaleBundleInfo.hpp"

namespace velto {
namespace {

constexpr auto kHeartbeatInterval = std::chrono::seconds(30);

bool reachable(bool publicKnown, const std::vector<AmbervaleDirectAddress>& addresses, bool relayConnected) {
    if (publicKnown || relayConnected) return true;
    for (const auto& address : addresses) {
        if (address.kind == AmbervalePathKind::tailscale) return true;
    }
    return false;
}

// The loop holds the runtime only while a heartbeat is under way, so it
// never keeps a runtime alive, and it awaits each heartbeat before sleeping
// again, so its heartbeats never overlap.
boost::asio::awaitable<void> heartbeatLoop(std::weak_ptr<AmbervaleRuntime> weak, Clock* clock, std::stop_token stop) {
    while (!stop.stop_requested()) {
        if (!co_await clock->sleep(kHeartbeatInterval, stop)) co_return;
        auto self = weak.lock();
        if (!self || stop.stop_requested()) co_return;
        co_await self->sendCloudHeartbeat();
    }
}

}  // namespace

std::string AmbervaleRuntime::cloudComputerName() const {
    std::string name = env_.computerName ? env_.computerName() : std::string();
    return name.empty() ? "Mac" : name;
}

void AmbervaleRuntime::dropCloudTunnel() {
    if (!cloudTunnel_) return;
    cloudTunnel_->stop();
    cloudTunnel_.reset();
}

void AmbervaleRuntime::notifyCloudNeedsSignIn(const std::string& reason) {
    cloudStatus.set("Sign in on Account for cloud relay");
    cloudError.set("Velto Cloud is signed out — Account tab → Sign in (needed for extension / iPad over Cloud).");
    post(UserNotification{"cloud-needs-sign-in", "Velto Cloud signed out",
                          "Sign in on the Account tab so iPad and VS Code can reach this computer over Cloud.", true});
    AmbervaleFileLogger::logLine("cloud needs sign-in (" + reason + ")", "runtime");
}

boost::asio::awaitable<void> AmbervaleRuntime::startCloudPresence() {
    auto self = shared_from_this();
    if (!cloudSignedIn.value()) co_return;
    env_.cloud->setBaseURL(cloudBaseURL.value());
    cloudError.set(std::nullopt);

    const std::string name = cloudComputerName();
    CloudDevice device;
    try {
        device = co_await env_.cloud->registerDevice(env_.cloud->machineID(), name, name, appVersion());
    } catch (const std::exception& error) {
        handleCloudDirectoryFailure(error.what());
        co_return;
    }
    cloudDeviceId.set(device.id);
    startCloudHeartbeat();

    co_await applyIsolationPolicyToken(env_.tokenStore->cloudToken(CloudCredentialKeys::isolationPolicy), device.id);
    co_await applyIsolationPolicyToken(device.isolationPolicy, device.id);

    co_await sendCloudHeartbeat();
    if (!cloudRelayConnected.value()) {
        cloudStatus.set(remoteAccessEnabled.value() ? "Cloud directory online (direct via UPnP; relay off or standby)"
                                                    : "Cloud directory online");
    }
    logRuntime("cloud directory presence device=" + device.id);
    co_await refreshTeamSnapshot();
    co_await syncProxyProfile(device.id);
}

boost::asio::awaitable<void> AmbervaleRuntime::startCloudRelay() {
    auto self = shared_from_this();
    if (!env_.cloud->isSignedIn()) {
        relayRequiresSignIn();
        co_return;
    }
    co_await startCloudPresence();
    const auto deviceId = cloudDeviceId.value();
    if (!env_.cloud->isSignedIn() || !deviceId) co_return;

    try {
        co_await env_.cloud->fetchMe();
    } catch (const std::exception& error) {
        handleCloudDirectoryFailure(error.what());
        co_return;
    }

    std::string url;
    std::string machineId;
    try {
        machineId = env_.cloud->machineID();
        if (!env_.makeRelayTunnel) throw std::runtime_error("this host has no relay tunnel");
        url = env_.cloud->relayTunnelURL(*deviceId, machineId);
    } catch (const std::exception& error) {
        cloudError.set(std::string(error.what()));
        logRuntime(std::string("cloud relay failed: ") + error.what());
        co_return;
    }

    dropCloudTunnel();
    auto tunnel = env_.makeRelayTunnel(url, sshPort.value(), agentPort.value(), mediaPort.value());
    // Every reconnection builds its address afresh, so it carries the
    // access token that is current then.
    tunnel->setURLProvider([cloud = env_.cloud, deviceId = *deviceId, machineId] {
        return cloud->relayTunnelURL(deviceId, machineId);
    });
    tunnel->setOnStateChange([weak = weak_from_this(), actor = env_.mainActor](bool connected,
                                                                               std::optional<std::string> message) {
        actor->spawn(handleCloudRelayState(weak, connected, std::move(message)));
    });
    cloudTunnel_ = tunnel;
    tunnel->start();
    cloudStatus.set("Cloud relay connecting…");
    logRuntime("cloud relay tunnel start device=" + *deviceId);
}

boost::asio::awaitable<void> AmbervaleRuntime::stopCloudPresence() {
    auto self = shared_from_this();
    if (cloudHeartbeatTask_) {
        cloudHeartbeatTask_->request_stop();
        cloudHeartbeatTask_.reset();
    }
    // The final heartbeat goes out while the session still exists, so the
    // directory shows this host offline at once.
    if (const auto deviceId = cloudDeviceId.value(); deviceId && cloudSignedIn.value()) {
        // A named value: g++ 12 frees a braced temporary passed to a
        // coroutine twice.
        const CloudHeartbeat final;
        try {
            co_await env_.cloud->sendHeartbeat(*deviceId, final);
        } catch (const std::exception&) {
            // The relay stops all the same.
        }
    }
    dropCloudTunnel();
    cloudRelayConnected.set(false);
    if (cloudSignedIn.value()) cloudStatus.set("Cloud online, presence stopped");
}

void AmbervaleRuntime::startCloudHeartbeat() {
    if (cloudHeartbeatTask_) cloudHeartbeatTask_->request_stop();
    std::stop_source stop;
    cloudHeartbeatTask_ = stop;
    env_.mainActor->spawn(heartbeatLoop(weak_from_this(), env_.clock, stop.get_token()));
}

boost::asio::awaitable<void> AmbervaleRuntime::sendCloudHeartbeat() {
    auto self = shared_from_this();
    const auto deviceId = cloudDeviceId.value();
    if (!cloudSignedIn.value() || !deviceId || !isRunning.value()) co_return;

    CloudHeartbeat beat;
    beat.hostname = cloudComputerName();
    beat.displayName = beat.hostname;
    beat.appVersion = appVersion();
    const auto addresses = refreshDirectAddresses();
    const auto publicIP = remotePublicIP.value();
    const bool publicKnown = publicIP && !publicIP->empty();
    beat.online = reachable(publicKnown, addresses, cloudRelayConnected.value());
    beat.accepting = beat.online;
    beat.publicHost = publicKnown ? *publicIP : std::string();
    if (publicKnown) {
        beat.publicSSHPort = sshPort.value();
        beat.publicAgentPort = agentPort.value();
        beat.publicMediaPort = mediaPort.value();
    }
    beat.directAddresses = AmbervaleDirectAddress::heartbeatObjects(addresses);

    CloudDevice device;
    try {
        device = co_await env_.cloud->sendHeartbeat(*deviceId, std::move(beat));
    } catch (const std::exception& error) {
        logRuntime(std::string("cloud heartbeat: ") + error.what());
        co_return;
    }
    if (const auto current = cloudDeviceId.value()) co_await applyIsolationPolicyToken(device.isolationPolicy, *current);
}

boost::asio::awaitable<void> AmbervaleRuntime::handleCloudRelayState(std::weak_ptr<AmbervaleRuntime> weak,
                                                                     bool connected,
                                                                     std::optional<std::string> message) {
    if (auto self = weak.lock()) self->cloudRelayConnected.set(connected);
    if (!connected) {
        if (!message) co_return;
        if (auto self = weak.lock()) self->cloudStatus.set("Relay reconnecting…");
        logRuntime("cloud relay: " + *message);
        co_return;
    }
    auto self = weak.lock();
    if (!self) co_return;
    self->cloudStatus.set("Cloud relay standby (used only if direct fails)");
    self->refreshStatusLine();
    co_await self->sendCloudHeartbeat();
}

boost::asio::awaitable<void> AmbervaleRuntime::evaluateProxyHelperApproval(bool hasActiveProfile) {
    auto self = shared_from_this();
    try {
        auto evaluation = co_await env_.proxyHelper->evaluate(hasActiveProfile, proxyHelperMemory_);
        proxyHelperRegistrationError.set(evaluation.status.registrationError);
        proxyHelperStatus.set(evaluation.status);
        proxyHelperPrompt.set(evaluation.prompt);
    } catch (const std::exception& error) {
        AmbervaleFileLogger::logLine(std::string("proxy helper status failed: ") + error.what(), "proxy");
    }
}

boost::asio::awaitable<void> AmbervaleRuntime::checkProxyHelperProtocol() {
    auto self = shared_from_this();
    try {
        co_await env_.proxyHelper->checkProtocol(proxyHelperMemory_);
    } catch (const std::exception& error) {
        AmbervaleFileLogger::logLine(std::string("proxy helper check failed: ") + error.what(), "proxy");
    }
}

}  // namespace velto
