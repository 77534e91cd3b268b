// The owner's cloud account and team actions: the API address, sign-in,
// account creation, sign-out and deletion, the relay switch, private
// workspaces with the cloud's signed policy, and team invites. Each one
// reports through the published texts and the log, never by throwing.

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"
#include "protocol/cloud/CloudCredentialKeys.hpp"
#include "protocol/cloud/VeltoCloudClient.hpp"

namespace velto {
namespace {

std::string trimmedAddress(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The invite the cloud answers with is not kept: the team snapshot shows it.
boost::asio::awaitable<void> withoutAnswer(boost::asio::awaitable<CloudTeamInvite> request) {
    co_await std::move(request);
}

}  // namespace

void AmbervaleRuntime::setCloudBaseURL(const std::string& text) {
    const auto accepted = VeltoCloudClient::normalizedBaseURL(trimmedAddress(text));
    if (!accepted) {
        cloudError.set("Cloud URL must be HTTPS (or http://localhost for dev).");
        return;
    }
    cloudBaseURL.set(*accepted);
    storeSetting("velto.cloud.baseURL", [&] { env_.cloud->setBaseURL(*accepted); });
    storeSetting("cloudBaseURL", [&] { defaults_->setString("cloudBaseURL", *accepted); });
    cloudError.set(std::nullopt);
}

boost::asio::awaitable<void> AmbervaleRuntime::reloadCloudSession() {
    auto self = shared_from_this();
    cloudSignedIn.set(env_.cloud->isSignedIn());
    cloudEmail.set(env_.cloud->email());
    cloudError.set(std::nullopt);
    if (const auto email = cloudEmail.value()) cloudStatus.set("Signed in as " + *email);
    if (isRunning.value() && cloudSignedIn.value()) {
        co_await startCloudPresence();
        if (cloudRelayEnabled.value()) co_await startCloudRelay();
    } else if (!cloudSignedIn.value()) {
        dropCloudTunnel();
        cloudRelayConnected.set(false);
        if (isRunning.value() && cloudRelayEnabled.value()) cloudStatus.set("Sign in on Account for cloud relay");
    }
    if (cloudSignedIn.value()) co_await refreshTeamSnapshot();
}

boost::asio::awaitable<void> AmbervaleRuntime::cloudSignIn(std::string email, std::string password) {
    co_await signInWithPassword(std::move(email), std::move(password), false);
}

boost::asio::awaitable<void> AmbervaleRuntime::cloudCreateAccount(std::string email, std::string password) {
    co_await signInWithPassword(std::move(email), std::move(password), true);
}

// Sign-in and account creation differ only in the request, the status text
// and that only sign-in is logged.
boost::asio::awaitable<void> AmbervaleRuntime::signInWithPassword(std::string email, std::string password, bool create) {
    auto self = shared_from_this();
    cloudBusy.set(true);
    cloudError.set(std::nullopt);
    env_.cloud->setBaseURL(cloudBaseURL.value());
    std::optional<std::string> failure;
    try {
        if (create) {
            co_await env_.cloud->registerAccount(email, password);
        } else {
            co_await env_.cloud->login(email, password);
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        cloudError.set(failure);
        if (!create) logRuntime("cloud login failed: " + *failure);
        cloudBusy.set(false);
        co_return;
    }
    cloudSignedIn.set(true);
    cloudEmail.set(email);
    cloudStatus.set((create ? "Registered as " : "Signed in as ") + email);
    if (!create) logRuntime("cloud login ok email=" + email);
    co_await refreshTeamSnapshot();
    if (isRunning.value()) {
        co_await startCloudPresence();
        if (cloudRelayEnabled.value()) co_await startCloudRelay();
    }
    cloudBusy.set(false);
}

boost::asio::awaitable<void> AmbervaleRuntime::cloudSignOut() {
    auto self = shared_from_this();
    co_await stopCloudPresence();
    std::string stayed;
    const auto note = [&stayed](const std::exception& error) {
        stayed += (stayed.empty() ? "" : " ") + std::string(error.what());
    };
    try {
        env_.cloud->signOut(true);
    } catch (const std::exception& error) {
        note(error);
    }
    if (!stayed.empty() && env_.cloud->isSignedIn()) {
        // The token that stayed signs the host in again at its next start,
        // so it is not signed out now either: the session stays, presence
        // stopped, as after a refused deletion.
        cloudSignedIn.set(true);
        cloudStatus.set("Not signed out");
        cloudError.set("Could not sign out. " + stayed);
        logRuntime("cloud sign-out failed: " + stayed);
        co_return;
    }
    cloudSignedIn.set(false);
    cloudEmail.set(std::nullopt);
    cloudDeviceId.set(std::nullopt);
    teamIsolationAllowed.set(false);
    teamIsolationEnabled.set(false);
    teamSnapshot.set(std::nullopt);
    env_.isolation->disarm();
    try {
        env_.tokenStore->removeCloudToken(CloudCredentialKeys::isolationPolicy);
    } catch (const std::exception& error) {
        note(error);
    }
    cloudStatus.set(stayed.empty() ? "Signed out" : "Signed out; stored items stayed");
    cloudError.set(stayed.empty() ? std::nullopt : std::optional<std::string>(stayed));
    if (!stayed.empty()) logRuntime("cloud sign-out left items: " + stayed);
}

boost::asio::awaitable<void> AmbervaleRuntime::deleteCloudAccount(std::string confirmEmail) {
    auto self = shared_from_this();
    cloudBusy.set(true);
    cloudError.set(std::nullopt);
    env_.cloud->setBaseURL(cloudBaseURL.value());
    co_await stopCloudPresence();
    std::optional<std::string> failure;
    try {
        co_await env_.cloud->deleteAccount(std::move(confirmEmail));
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        // Presence stays stopped and the session stays until the next start.
        cloudError.set(failure);
        cloudBusy.set(false);
        co_return;
    }
    co_await cloudSignOut();
    // A sign-out that left items behind says so instead.
    if (!cloudError.value()) cloudStatus.set("Account deleted");
    cloudBusy.set(false);
}

void AmbervaleRuntime::setCloudRelayEnabled(bool on) {
    cloudRelayEnabled.set(on);
    storeSetting("cloudRelayEnabled", [&] { defaults_->setBool("cloudRelayEnabled", on); });
    spawn([on](AmbervaleRuntime& self) -> boost::asio::awaitable<void> {
        const bool present = self.isRunning.value() && self.cloudSignedIn.value();
        if (on) {
            if (!present) co_return;
            co_await self.startCloudPresence();
            co_await self.startCloudRelay();
            co_return;
        }
        self.dropCloudTunnel();
        self.cloudRelayConnected.set(false);
        if (present) {
            self.cloudStatus.set("Cloud online (relay off — direct when UPnP publishes)");
            // The directory learns at once that the relay is gone.
            co_await self.sendCloudHeartbeat();
        } else {
            co_await self.stopCloudPresence();
        }
    });
}

boost::asio::awaitable<void> AmbervaleRuntime::setTeamIsolation(bool on) {
    auto self = shared_from_this();
    const auto deviceId = cloudDeviceId.value();
    if (!deviceId) {
        cloudError.set("Start Accepting with a cloud account first.");
        co_return;
    }
    cloudBusy.set(true);
    std::optional<CloudIsolationResponse> response;
    std::optional<std::string> failure;
    try {
        response = co_await env_.cloud->setIsolation(*deviceId, on);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        teamIsolationEnabled.set(env_.isolation->isArmed());
        cloudError.set(failure);
        cloudBusy.set(false);
        co_return;
    }
    // The cloud's decision reaches this host only as the signed policy.
    const auto& grantPolicy = response->grant.isolationPolicy;
    const auto token = grantPolicy && !grantPolicy->empty() ? grantPolicy : response->device.isolationPolicy;
    if (!co_await applyIsolationPolicyToken(token, *deviceId)) {
        cloudError.set(on ? "Could not turn private workspaces on." : "Could not turn private workspaces off.");
        teamIsolationEnabled.set(env_.isolation->isArmed());
    }
    co_await refreshTeamSnapshot();
    if (isRunning.value()) {
        // Announced again so that clients on the network see the new state;
        // a failure here changes nothing else.
        auto txt = bonjourTXT();
        txt["inputPort"] = std::to_string(inputPort.value());
        try {
            bonjour_->start("Velto · " + cloudComputerName(), sshPort.value(), agentPort.value(), mediaPort.value(),
                            txt);
        } catch (const std::exception&) {
        }
    }
    cloudBusy.set(false);
}

boost::asio::awaitable<bool> AmbervaleRuntime::applyIsolationPolicyToken(std::optional<std::string> token,
                                                                         std::string deviceId) {
    auto self = shared_from_this();
    if (!token || token->empty()) co_return false;
    std::string key;
    try {
        key = co_await env_.cloud->fetchPolicySigningKey();
    } catch (const std::exception& error) {
        AmbervaleFileLogger::logLine(std::string("isolation JWKS failed: ") + error.what(), "auth");
        co_return false;
    }
    env_.isolation->setSharedRoot(std::filesystem::path(projectsRootPath.value()));
    const bool applied = env_.isolation->applyIsolationPolicy(*token, key, deviceId);
    if (applied) {
        try {
            env_.tokenStore->setCloudToken(CloudCredentialKeys::isolationPolicy, *token);
        } catch (const std::exception&) {
            // Kept only to re-apply at the next registration.
        }
        teamIsolationEnabled.set(env_.isolation->isArmed());
    }
    co_return applied;
}

boost::asio::awaitable<void> AmbervaleRuntime::inviteTeammate(std::string email) {
    auto self = shared_from_this();
    cloudBusy.set(true);
    cloudError.set(std::nullopt);
    co_await runTeamRequest(withoutAnswer(env_.cloud->inviteMember(std::move(email))));
    cloudBusy.set(false);
}

boost::asio::awaitable<void> AmbervaleRuntime::revokeInvite(std::string inviteId) {
    auto self = shared_from_this();
    co_await runTeamRequest(env_.cloud->revokeInvite(std::move(inviteId)));
}

boost::asio::awaitable<void> AmbervaleRuntime::acceptInvite(std::string inviteId) {
    auto self = shared_from_this();
    co_await runTeamRequest(env_.cloud->acceptInvite(std::move(inviteId)));
}

// The team changes only when the request went through; otherwise the owner
// sees why. Neither clears an earlier error first nor marks the runtime busy.
boost::asio::awaitable<void> AmbervaleRuntime::runTeamRequest(boost::asio::awaitable<void> request) {
    std::optional<std::string> failure;
    try {
        co_await std::move(request);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        cloudError.set(failure);
    } else {
        co_await refreshTeamSnapshot();
    }
}

void AmbervaleRuntime::handleCloudDirectoryFailure(const std::string& description) {
    cloudError.set(description);
    logRuntime("cloud directory failed: " + description);
    if (env_.cloud->isSignedIn()) return;
    cloudSignedIn.set(false);
    cloudRelayConnected.set(false);
    dropCloudTunnel();
    cloudStatus.set("Sign in on Account for cloud relay");
}

void AmbervaleRuntime::relayRequiresSignIn() {
    cloudSignedIn.set(false);
    cloudRelayConnected.set(false);
    dropCloudTunnel();
    cloudStatus.set("Sign in on Account for cloud relay");
    cloudError.set("Sign in to Velto Cloud to enable secure relay.");
}

}  // namespace velto
