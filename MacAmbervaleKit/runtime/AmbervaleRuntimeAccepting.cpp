// Starting and stopping accepting, recovery after a lost listener, and the
// owner's consent to stop processes that hold the service ports.

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>

#include "MacAmbervaleKit/isolation/TeamIsolationController.hpp"
#include "MacAmbervaleKit/core/AmbervaleCrashGuard.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"
#include "protocol/wire/UUIDString.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

std::string holderLines(const std::vector<AmbervaleListenPortHygiene::Holder>& holders) {
    std::string lines;
    for (const auto& holder : holders) {
        if (!lines.empty()) lines += "; ";
        lines += holder.summary();
    }
    return lines;
}

bool isPortNumber(int port) { return port >= 0 && port <= 65535; }

}  // namespace

// The one-shot answer of a pending port-conflict prompt: the waiting start
// sleeps on the timer, and the answer cancels it.
struct AmbervaleRuntime::ConsentWait {
    explicit ConsentWait(const boost::asio::any_io_executor& executor) : timer(executor) {
        timer.expires_at(boost::asio::steady_timer::time_point::max());
    }
    boost::asio::steady_timer timer;
    std::optional<bool> answer;
};

boost::asio::awaitable<void> AmbervaleRuntime::startAccepting() {
    auto self = shared_from_this();
    wantAccepting_ = true;
    recoverBackoff_ = 1.0;
    suppressRecoverForPortPrompt_ = false;
    co_await beginAccepting();
}

std::filesystem::path AmbervaleRuntime::projectsRoot() const { return projectsRootPath.value(); }

std::vector<int> AmbervaleRuntime::servicePorts() const {
    return {sshPort.value(), agentPort.value(), mediaPort.value(), mediaHTTPPort.value(), inputPort.value()};
}

// Ports travel as 16-bit numbers: one outside 0...65535 would silently
// become another port, so such a start is refused before anything starts.
bool AmbervaleRuntime::handServicePorts() {
    const std::vector<std::pair<const char*, int>> ports{{"SSH", sshPort.value()},
                                                         {"agent", agentPort.value()},
                                                         {"media", mediaPort.value()},
                                                         {"media HTTP", mediaHTTPPort.value()},
                                                         {"input", inputPort.value()}};
    for (const auto& [name, port] : ports) {
        if (isPortNumber(port)) continue;
        const std::string message = std::string("Port out of range: ") + name + " " + std::to_string(port) +
                                    " (allowed 0–65535)";
        lastError.set(message);
        logRuntime("start refused: " + message);
        return false;
    }
    agentServer_->setPort(static_cast<std::uint16_t>(agentPort.value()));
    agentServer_->setMediaPort(static_cast<std::uint16_t>(mediaPort.value()));
    agentServer_->setMediaHTTPPort(static_cast<std::uint16_t>(mediaHTTPPort.value()));
    agentServer_->setInputPort(static_cast<std::uint16_t>(inputPort.value()));
    agentServer_->setSSHPort(static_cast<std::uint16_t>(sshPort.value()));
    return true;
}

boost::asio::awaitable<void> AmbervaleRuntime::beginAccepting() {
    auto self = shared_from_this();
    co_await refreshPermissions(false);
    promptAccessibilityIfNeeded();

    const std::filesystem::path root = projectsRoot();
    std::error_code ignored;
    std::filesystem::create_directories(root, ignored);
    sshServer_->setProjectsRoot(root);
    sshServer_->setListenPort(sshPort.value());
    agentServer_->setProjectsRoot(root);
    env_.isolation->setSharedRoot(root);
    if (!handServicePorts()) {
        statusText.set("Stopped");
        AmbervaleCrashGuard::setAccepting(false);
        wantAccepting_ = false;
        co_return;
    }
    sshServer_->setPassword(pairingPIN.value());
    agentServer_->setVerifyPairingPIN([weak = weak_from_this()](const std::string& candidate) {
        // Asked on the main actor, where the runtime and its server live.
        auto alive = weak.lock();
        return alive && alive->sshServer_ && alive->sshServer_->verifyPIN(candidate);
    });
    if (useFixedPIN.value()) persistPIN();

    const auto addresses = refreshDirectAddresses();
    const std::string ip = addresses.empty() ? "127.0.0.1" : addresses.front().host;
    logRuntime("start accepting ssh=" + std::to_string(sshPort.value()) + " agent=" + std::to_string(agentPort.value()) +
               " media=" + std::to_string(mediaPort.value()) + " mediaHTTP=" + std::to_string(mediaHTTPPort.value()) +
               " input=" + std::to_string(inputPort.value()) + " root=" + root.string() + " ip=" + ip +
               " pinLen=" + std::to_string(UnicodeText::characterCount(pairingPIN.value())) +
               " screen=" + flagText(screenRecordingOK.value()) + " stale=" + flagText(screenRecordingStale.value()));

    if (!co_await reclaimServicePorts()) {
        statusText.set("Stopped");
        AmbervaleCrashGuard::setAccepting(false);
        wantAccepting_ = false;
        co_return;
    }

    std::optional<std::string> failure;
    try {
        sshServer_->start();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        co_await failurePath(*failure);
        co_return;
    }
    AmbervaleFileLogger::logLine("SSH listening on " + std::to_string(sshPort.value()), "ssh");

    try {
        agentServer_->start();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        co_await failurePath(*failure);
        co_return;
    }
    AmbervaleFileLogger::logLine(
        "agent listening on " + std::to_string(agentPort.value()) + ", media on " + std::to_string(mediaPort.value()),
        "agent");

    if (!co_await advertiseBonjour(ip)) co_return;
    finishStart();
    if (cloudSignedIn.value()) {
        co_await startCloudPresence();
        if (cloudRelayEnabled.value()) co_await startCloudRelay();
    }
}

boost::asio::awaitable<bool> AmbervaleRuntime::advertiseBonjour(const std::string& ip) {
    std::string computer = env_.computerName();
    if (computer.empty()) computer = "Mac";
    const std::string name = "Velto · " + computer;
    auto txt = bonjourTXT();
    txt["inputPort"] = std::to_string(inputPort.value());
    std::optional<std::string> failure;
    try {
        bonjour_->start(name, sshPort.value(), agentPort.value(), mediaPort.value(), txt);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        co_await failurePath(*failure);
        co_return false;
    }
    AmbervaleFileLogger::logLine("mDNS through Avahi advertises " + name + " ip=" + ip, "mdns");
    co_return true;
}

void AmbervaleRuntime::finishStart() {
    // The flag is on disk before anyone hears that the host accepts, so a
    // crash right after that still resumes accepting at the relaunch.
    AmbervaleCrashGuard::setAccepting(true);
    isRunning.set(true);
    lastError.set(std::nullopt);
    recoveredFromCrash_ = false;
    suppressRecoverForPortPrompt_ = false;
    statusText.set("Listening · SSH " + std::to_string(sshPort.value()) + " · agent " +
                   std::to_string(agentPort.value()));
    refreshStatusLine();
}

boost::asio::awaitable<void> AmbervaleRuntime::failurePath(const std::string& description) {
    lastError.set(description);
    statusText.set("Failed");
    AmbervaleCrashGuard::log("start failed: " + description, "crash");
    logRuntime("start failed: " + description);
    co_await stopServers();
    if (wantAccepting_ && !recoverInFlight_ && !suppressRecoverForPortPrompt_) {
        co_await recoverAccepting("start failed: " + description);
    }
}

boost::asio::awaitable<void> AmbervaleRuntime::stopAccepting() {
    auto self = shared_from_this();
    wantAccepting_ = false;
    ++recoverGeneration_;
    endRecoveryPause();
    AmbervaleCrashGuard::setAccepting(false);
    logRuntime("stop accepting");
    resolvePortConflict(false);
    co_await stopServers();
}

boost::asio::awaitable<void> AmbervaleRuntime::stopServers() {
    auto self = shared_from_this();
    co_await stopCloudPresence();
    if (remoteAccessEnabled.value()) co_await disableRemoteAccess(true);
    try {
        sshServer_->stop();
    } catch (const std::exception&) {
        // The rest of the stop goes on.
    }
    agentServer_->stop();
    bonjour_->stop();
    clients_->clear();
    sshPresence_.clear();
    lastNotifiedUserCount_ = 0;
    isRunning.set(false);
    statusText.set(wantAccepting_ ? "Recovering…" : "Stopped");
}

void AmbervaleRuntime::endRecoveryPause() {
    recoverPause_.request_stop();
    recoverPause_ = std::stop_source();
}

boost::asio::awaitable<void> AmbervaleRuntime::recoverAccepting(std::string reason) {
    auto self = shared_from_this();
    if (!wantAccepting_) co_return;
    if (recoverInFlight_) {
        AmbervaleFileLogger::logLine("recover already in flight (" + reason + ")", "recover");
        co_return;
    }
    recoverInFlight_ = true;
    const std::int64_t generation = recoverGeneration_;
    AmbervaleCrashGuard::log(reason, "recover");
    lastError.set(reason);
    isRunning.set(false);
    statusText.set("Recovering…");
    co_await stopServers();
    auto stillWanted = [&] { return wantAccepting_ && recoverGeneration_ == generation; };
    for (;;) {
        if (!stillWanted()) break;
        const double pause = recoverBackoff_;
        recoverBackoff_ = std::min(pause * 2, 15.0);
        const auto duration = std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(pause));
        if (!co_await env_.clock->sleep(duration, recoverPause_.get_token())) break;
        if (!stillWanted()) break;
        AmbervaleFileLogger::logLine("retry Accepting after " + std::to_string(std::llround(pause)) + "s", "recover");
        co_await beginAccepting();
        if (isRunning.value()) {
            recoverBackoff_ = 1.0;
            AmbervaleFileLogger::logLine("Accepting recovered", "recover");
            break;
        }
    }
    recoverInFlight_ = false;
}

boost::asio::awaitable<bool> AmbervaleRuntime::reclaimServicePorts() {
    auto self = shared_from_this();
    const std::vector<int> ports = servicePorts();
    const int reclaimed = AmbervaleListenPortHygiene::reclaimAutoSafe(ports, *env_.processRunner);
    if (reclaimed > 0) {
        logRuntime("port hygiene auto-reclaimed " + std::to_string(reclaimed) + " orphan listener(s)");
    }
    const auto holders = AmbervaleListenPortHygiene::holdersOfPorts(ports, *env_.processRunner);
    if (holders.empty()) co_return true;
    const std::string lines = holderLines(holders);
    logRuntime("port hygiene needs consent: " + lines);
    statusText.set("Port in use…");
    if (co_await askToStopPortHolders(holders)) {
        suppressRecoverForPortPrompt_ = false;
        lastError.set(std::nullopt);
        co_return AmbervaleListenPortHygiene::holdersOfPorts(ports, *env_.processRunner).empty();
    }
    suppressRecoverForPortPrompt_ = true;
    const std::string message = "Accepting cancelled — still in use: " + lines;
    lastError.set(message);
    logRuntime(message);
    co_return false;
}

boost::asio::awaitable<bool> AmbervaleRuntime::askToStopPortHolders(std::vector<Holder> holders) {
    auto self = shared_from_this();
    if (auto older = std::exchange(portConflictContinuation_, nullptr)) resumeConsent(older, false);
    auto wait = std::make_shared<ConsentWait>(co_await boost::asio::this_coro::executor);
    portConflictContinuation_ = wait;
    portConflictPrompt.set(PortConflictPrompt{randomUUIDString(), std::move(holders)});
    if (env_.bringToFront) env_.bringToFront();
    // An observer of the prompt may already have answered.
    if (!wait->answer) {
        boost::system::error_code cancelled;
        co_await wait->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, cancelled));
    }
    co_return wait->answer.value_or(false);
}

void AmbervaleRuntime::resumeConsent(const std::shared_ptr<ConsentWait>& wait, bool answer) {
    wait->answer = answer;
    wait->timer.cancel();
}

void AmbervaleRuntime::resolvePortConflict(bool stop) {
    auto wait = std::exchange(portConflictContinuation_, nullptr);
    if (!wait) {
        portConflictPrompt.set(std::nullopt);
        return;
    }
    std::vector<Holder> holders;
    if (portConflictPrompt.value()) holders = portConflictPrompt.value()->holders;
    portConflictPrompt.set(std::nullopt);
    if (stop) {
        std::vector<pid_t> pids;
        for (const auto& holder : holders) pids.push_back(holder.pid);
        AmbervaleListenPortHygiene::freeListenPort(pids, *env_.processRunner);
    }
    resumeConsent(wait, stop);
}

std::map<std::string, std::string> AmbervaleRuntime::bonjourTXT() const {
    std::map<std::string, std::string> txt;
    if (cloudDeviceId.value() && !cloudDeviceId.value()->empty()) txt["did"] = *cloudDeviceId.value();
    if (teamIsolationEnabled.value()) txt["iso"] = "1";
    return txt;
}

}  // namespace velto
