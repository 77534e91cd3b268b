#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "protocol/cloud/CloudAPIError.hpp"
#include "protocol/cloud/CloudAmbervaleRelease.hpp"
#include "protocol/cloud/CloudDevice.hpp"
#include "protocol/cloud/CloudHeartbeat.hpp"
#include "protocol/cloud/CloudIsolationResponse.hpp"
#include "protocol/cloud/CloudTeamInvite.hpp"
#include "protocol/cloud/CloudTeamSnapshot.hpp"
#include "protocol/cloud/CloudTokens.hpp"
#include "protocol/cloud/CloudUser.hpp"
#include "protocol/cloud/ICloudTokenStore.hpp"
#include "protocol/proxy/DeviceProxyState.hpp"
#include "protocol/proxy/ProxyProfile.hpp"

namespace velto {

// The cloud account service as the host runtime uses it: the session, the
// API address and the account, team, presence, relay, release and proxy
// requests. One instance serves the whole process. Requests throw
// CloudAPIError; callers show only the message.
//
// The session and address members must be implemented. The requests refuse
// by default (notConfigured), so a stand-in implements only what it serves.
class IVeltoCloudClient {
public:
    virtual ~IVeltoCloudClient() = default;

    virtual void setTokenStore(std::shared_ptr<ICloudTokenStore> store) = 0;
    virtual std::shared_ptr<ICloudTokenStore> tokenStore() const = 0;
    // Called with true on sign-in and false on sign-out.
    virtual void setOnAuthChange(std::function<void(bool)> callback) = 0;
    // Called when the session cannot be refreshed any more.
    virtual void setOnSessionExpired(std::function<void()> callback) = 0;

    // The address every request goes to: the stored one when it is
    // accepted, else the built-in default.
    virtual std::string baseURL() const = 0;
    // Stores an accepted address (VeltoCloudClient::normalizedBaseURL); a refused
    // text is ignored.
    virtual void setBaseURL(const std::string& text) = 0;

    // Whether an access token is stored; asks no one.
    virtual bool isSignedIn() const = 0;
    virtual std::optional<std::string> email() const = 0;
    // The e-mail for the sign-in form: the last one used, else the account's.
    virtual std::optional<std::string> lastEmail() const = 0;
    // This machine's id as the service knows it.
    virtual std::string machineID() const { throw CloudAPIError::notConfigured(); }
    // Forgets the session (the last e-mail only when asked), each item
    // whatever became of the others; throws velto::Error naming the items
    // that stayed, never their values.
    virtual void signOut(bool /*clearLastEmail*/) {}

    // ---- Account
    virtual boost::asio::awaitable<CloudTokens> login(std::string /*email*/, std::string /*password*/) {
        throw CloudAPIError::notConfigured();
    }
    virtual boost::asio::awaitable<CloudTokens> registerAccount(std::string /*email*/, std::string /*password*/) {
        throw CloudAPIError::notConfigured();
    }
    virtual boost::asio::awaitable<void> deleteAccount(std::string /*confirmEmail*/) {
        throw CloudAPIError::notConfigured();
    }
    virtual boost::asio::awaitable<CloudUser> fetchMe() = 0;
    // The browser sign-in: the authorisation page with PKCE, and the trade
    // of the code it returns for a stored session.
    virtual std::string authorizeURL(const std::string& /*clientID*/, const std::string& /*redirectURI*/,
                                     const std::string& /*state*/, const std::string& /*codeChallenge*/,
                                     const std::string& /*scope*/,
                                     const std::optional<std::string>& /*identityProvider*/) const {
        throw CloudAPIError::notConfigured();
    }
    virtual boost::asio::awaitable<CloudTokens> exchangeAuthorizationCode(std::string /*clientID*/, std::string /*code*/,
                                                                          std::string /*redirectURI*/,
                                                                          std::string /*codeVerifier*/) {
        throw CloudAPIError::notConfigured();
    }

    // ---- Team and isolation
    virtual boost::asio::awaitable<CloudTeamSnapshot> fetchTeam() = 0;
    virtual boost::asio::awaitable<CloudTeamInvite> inviteMember(std::string /*email*/) {
        throw CloudAPIError::notConfigured();
    }
    virtual boost::asio::awaitable<void> revokeInvite(std::string /*inviteID*/) { throw CloudAPIError::notConfigured(); }
    virtual boost::asio::awaitable<void> acceptInvite(std::string /*inviteID*/) { throw CloudAPIError::notConfigured(); }
    virtual boost::asio::awaitable<CloudIsolationResponse> setIsolation(std::string /*deviceID*/, bool /*enabled*/) {
        throw CloudAPIError::notConfigured();
    }
    virtual boost::asio::awaitable<std::string> fetchPolicySigningKey() { throw CloudAPIError::notConfigured(); }

    // ---- Presence and relay
    virtual boost::asio::awaitable<CloudDevice> registerDevice(std::string /*machineID*/, std::string /*displayName*/,
                                                               std::string /*hostname*/, std::string /*appVersion*/) {
        throw CloudAPIError::notConfigured();
    }
    virtual boost::asio::awaitable<CloudDevice> sendHeartbeat(std::string /*deviceID*/, CloudHeartbeat /*heartbeat*/) {
        throw CloudAPIError::notConfigured();
    }
    virtual std::string relayTunnelURL(const std::string& /*deviceID*/, const std::string& /*machineID*/) const {
        throw CloudAPIError::notConfigured();
    }

    // ---- Releases
    virtual boost::asio::awaitable<std::optional<CloudAmbervaleRelease>> latestRelease() {
        throw CloudAPIError::notConfigured();
    }
    virtual boost::asio::awaitable<std::filesystem::path> downloadRelease(CloudAmbervaleRelease /*release*/,
                                                                          std::filesystem::path /*folder*/) {
        throw CloudAPIError::notConfigured();
    }
    // The detached signature of the release's manifest: "<download
    // address>.sig", at most 1 KiB, fetched without the session's token.
    virtual boost::asio::awaitable<std::string> downloadReleaseSignature(CloudAmbervaleRelease /*release*/) {
        throw CloudAPIError::notConfigured();
    }
    // The release's manifest, whose bytes the signature covers:
    // "<download address>.manifest", at most 4 KiB, fetched the same way.
    virtual boost::asio::awaitable<std::string> downloadReleaseManifest(CloudAmbervaleRelease /*release*/) {
        throw CloudAPIError::notConfigured();
    }

    // ---- Proxy
    virtual boost::asio::awaitable<std::optional<ProxyProfile>> fetchProxyProfile() {
        throw CloudAPIError::notConfigured();
    }
    virtual boost::asio::awaitable<void> reportProxyState(std::string /*deviceID*/, DeviceProxyState /*state*/) {
        throw CloudAPIError::notConfigured();
    }
};

}  // namespace velto
