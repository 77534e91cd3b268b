// What the runtime does with the cloud account and the proxy helper so far:
// it tells the owner that a sign-in is needed and tears presence down. This
// host cannot sign in yet, so nothing registers it with the cloud.

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"

namespace velto {

void AmbervaleRuntime::notifyCloudNeedsSignIn(const std::string& reason) {
    cloudStatus.set("Sign in on Account for cloud relay");
    cloudError.set("Velto Cloud is signed out — Account tab → Sign in with Apple (needed for extension / iPad over Cloud).");
    post(UserNotification{"cloud-needs-sign-in", "Velto Cloud signed out",
                          "Sign in on the Account tab so iPad and VS Code can reach this Mac over Cloud.", true});
    AmbervaleFileLogger::logLine("cloud needs sign-in (" + reason + ")", "runtime");
}

// Registration, the heartbeat and the relay need a signed-in cloud client;
// without one, presence does not start.
boost::asio::awaitable<void> AmbervaleRuntime::startCloudPresence() { co_return; }

boost::asio::awaitable<void> AmbervaleRuntime::startCloudRelay() { co_return; }

boost::asio::awaitable<void> AmbervaleRuntime::stopCloudPresence() {
    auto self = shared_from_this();
    if (cloudHeartbeatTask_) {
        cloudHeartbeatTask_->request_stop();
        cloudHeartbeatTask_.reset();
    }
    if (cloudTunnel_) {
        cloudTunnel_->stop();
        cloudTunnel_.reset();
    }
    cloudRelayConnected.set(false);
    if (cloudSignedIn.value()) cloudStatus.set("Cloud online, presence stopped");
    co_return;
}

boost::asio::awaitable<void> AmbervaleRuntime::evaluateProxyHelperApproval(bool hasActiveProfile) {
    auto self = shared_from_this();
    try {
        auto evaluation = co_await env_.proxyHelper->evaluate(hasActiveProfile, proxyHelperMemory_);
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
