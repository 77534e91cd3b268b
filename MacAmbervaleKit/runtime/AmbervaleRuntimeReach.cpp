// Internet access through the router's port mappings, the copy and reveal
// actions of the diagnostics, the permission actions and "Quit & Relaunch".

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/reach/AmbervaleAddressCatalog.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"
#include "MacAmbervaleKit/reach/IPv4AddressRanges.hpp"
#include "protocol/wire/AmbervaleBonjour.hpp"

namespace velto {
namespace {

std::string openStatus(const std::string& ip, int ssh, int agent, int media) {
    std::string status = "Open · " + ip + " · ports " + std::to_string(ssh) + ", " + std::to_string(agent) + ", " +
                         std::to_string(media);
    if (AmbervaleRuntime::isPrivateOrCGNATIPv4(ip)) status += " · warning: IP looks private/CGNAT (may not reach from internet)";
    return status;
}

// The arguments live in the coroutine's frame, not in a lambda that may be gone.
boost::asio::awaitable<void> paste(std::shared_ptr<IPasteboard> pasteboard, std::string text) {
    // Named, not a temporary of the co_await: g++ 12 may destroy those twice.
    auto awaited = BlockingWork::run([pasteboard, text] { pasteboard->setString(text); });
    co_await std::move(awaited);
}

}  // namespace

// The mapper's own range check, so the warning and the mapper agree.
bool AmbervaleRuntime::isPrivateOrCGNATIPv4(const std::string& ip) { return velto::isPrivateOrCGNATIPv4(ip); }

boost::asio::awaitable<void> AmbervaleRuntime::enableRemoteAccess() {
    auto self = shared_from_this();
    if (!isRunning.value()) {
        remoteAccessError.set("Start Accepting first, then enable internet access.");
        co_return;
    }
    remoteAccessBusy.set(true);
    remoteAccessError.set(std::nullopt);
    remoteAccessStatus.set("Looking for UPnP router…");
    const std::vector<IUPnPPortMapper::PortRequest> ports{
        {sshPort.value(), "ssh"}, {agentPort.value(), "agent"}, {mediaPort.value(), "media"}};
    std::optional<std::string> publicIP;
    std::string failure;
    try {
        const auto session = co_await upnp_->mapPorts(ports, std::nullopt);
        publicIP = session.publicIP;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (publicIP) {
        remotePublicIP.set(*publicIP);
        remoteAccessEnabled.set(true);
        refreshDirectAddresses();
        remoteAccessStatus.set(openStatus(*publicIP, sshPort.value(), agentPort.value(), mediaPort.value()));
        logUPnP("remote access on public=" + *publicIP + " ports=" + std::to_string(sshPort.value()) + "/" +
                std::to_string(agentPort.value()) + "/" + std::to_string(mediaPort.value()));
    } else {
        remoteAccessEnabled.set(false);
        remotePublicIP.set(std::nullopt);
        remoteAccessError.set(failure);
        remoteAccessStatus.set("");
        logUPnP("remote access failed: " + failure);
    }
    co_await sendCloudHeartbeat();
    remoteAccessBusy.set(false);
}

boost::asio::awaitable<void> AmbervaleRuntime::disableRemoteAccess(bool fromStop) {
    auto self = shared_from_this();
    remoteAccessBusy.set(true);
    co_await upnp_->unmapAll();
    remoteAccessEnabled.set(false);
    remotePublicIP.set(std::nullopt);
    remoteAccessStatus.set(fromStop ? "" : "Internet access off");
    refreshDirectAddresses();
    // A stop keeps the last error in view.
    if (!fromStop) remoteAccessError.set(std::nullopt);
    logUPnP("remote access off");
    co_await sendCloudHeartbeat();
    remoteAccessBusy.set(false);
}

std::optional<AmbervaleDirectAddress> AmbervaleRuntime::preferredDirectAddress() const {
    return AmbervaleAddressCatalog::preferred(directAddresses.value());
}

void AmbervaleRuntime::copyToPasteboard(std::string text) {
    if (!env_.pasteboard) return;
    // The clipboard helper may wait on the display server: never here.
    spawn([pasteboard = env_.pasteboard, text = std::move(text)](AmbervaleRuntime&) { return paste(pasteboard, text); });
}

void AmbervaleRuntime::copyPublicIP() {
    if (remotePublicIP.value()) copyToPasteboard(*remotePublicIP.value());
}

void AmbervaleRuntime::copyRemoteConnectionInfo() {
    const auto& ip = remotePublicIP.value();
    if (!ip) return;
    copyToPasteboard("Host: " + *ip + "\nSSH: " + std::to_string(sshPort.value()) +
                     "\nAgent: " + std::to_string(agentPort.value()) + "\nMedia: " + std::to_string(mediaPort.value()) +
                     "\nMedia HTTP (loopback): 127.0.0.1:" + std::to_string(mediaHTTPPort.value()) +
                     "\nInput (touch, explicit udid): " + std::to_string(inputPort.value()) +
                     "\nUser: " + AmbervaleBonjour::sshUser + "\nPIN: " + pairingPIN.value());
}

void AmbervaleRuntime::revealLogFile() {
    spawn([](AmbervaleRuntime&) -> boost::asio::awaitable<void> {
        auto awaited = BlockingWork::run([] { AmbervaleFileLogger::revealLogInFinder(); });
        co_await std::move(awaited);
    });
}

void AmbervaleRuntime::revealReportsFolder() {
    spawn([](AmbervaleRuntime&) -> boost::asio::awaitable<void> {
        auto awaited = BlockingWork::run([] { AmbervaleFileLogger::revealReportsInFinder(); });
        co_await std::move(awaited);
    });
}

void AmbervaleRuntime::recheckPermissions() {
    spawn([](AmbervaleRuntime& self) -> boost::asio::awaitable<void> { co_await self.refreshPermissions(true); });
}

void AmbervaleRuntime::requestPermissions() {
    promptAccessibilityIfNeeded();
    if (screenRecordingOK.value() || didPromptScreenThisLaunch_) return;
    if (env_.desktop->screenCapturePreflight()) {
        screenRecordingStale.set(true);
        screenRecordingDetail.set(
            "The X display answers, but capture of it is still refused. Check that "
            "DISPLAY and XAUTHORITY name the session you are logged into and that xhost admits this user, then "
            "Quit & Relaunch.");
        return;
    }
    // X11 has no request to show: the flag keeps the once-per-run rule, and
    // the check after it picks up a display that has come back meanwhile.
    didPromptScreenThisLaunch_ = true;
    spawn([](AmbervaleRuntime& self) -> boost::asio::awaitable<void> { co_await self.refreshPermissions(false); });
}

// The desktop has no settings pane for either right: the owner reads in the
// log what to change instead.
void AmbervaleRuntime::openScreenRecordingSettings() {
    AmbervaleFileLogger::logLine(
        "no screen recording settings on this desktop: capture needs a reachable X display (DISPLAY)", "permissions");
}

void AmbervaleRuntime::openAccessibilitySettings() {
    AmbervaleFileLogger::logLine(
        "no accessibility settings on this desktop: input needs the XTest extension on the X display", "permissions");
}

void AmbervaleRuntime::relaunch() {
    AmbervaleFileLogger::logLine("quit and relaunch", "runtime");
    // The new host starts once this one has ended and freed its ports.
    if (env_.relaunchAfterExit) env_.relaunchAfterExit();
    if (env_.terminate) env_.terminate();
}

}  // namespace velto
