#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "protocol/cloud/CloudAPIError.hpp"
#include "protocol/cloud/CloudAmbervaleRelease.hpp"
#include "protocol/cloud/CloudBugReportAck.hpp"
#include "protocol/cloud/CloudCapabilityTicket.hpp"
#include "protocol/cloud/CloudDevice.hpp"
#include "protocol/cloud/CloudHeartbeat.hpp"
#include "protocol/cloud/CloudIsolationResponse.hpp"
#include "protocol/cloud/CloudRefreshTask.hpp"
#include "protocol/cloud/CloudRelaySession.hpp"
#include "protocol/cloud/CloudTeamInvite.hpp"
#include "protocol/cloud/CloudTeamSnapshot.hpp"
#include "protocol/cloud/CloudTokens.hpp"
#include "protocol/cloud/CloudUser.hpp"
#include "protocol/cloud/ICloudTokenStore.hpp"
#include "protocol/cloud/IVeltoCloudClient.hpp"
#include "protocol/http/HTTPClient.hpp"
#include "protocol/proxy/DeviceProxyState.hpp"
#include "protocol/proxy/ProxyProfile.hpp"
#include "protocol/wire/JSONDate.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// The one client of the cloud account service's REST API: the API address,
// this machine's id, the session kept in the token store, and the request
// engine every endpoint goes through. The engine keeps the access token
// fresh (a refresh once it has a minute or less to live, and one refresh plus
// one repeat after a 401), and all concurrent requests share a single refresh.
//
// Requests run in the caller's own event loop without ever blocking it:
// libcurl waits for the sockets there and looks names up in the background,
// so a call costs no hand-off to another thread. Where libcurl cannot look
// names up in the background, requests run on the client's own small worker
// pool instead and resume the caller on its own executor. Release downloads
// always run on that pool, since they write files. The two session
// callbacks are always posted to the main actor, never run inline.
// Create it with make(); it must live in a shared_ptr.
class VeltoCloudClient final : public IVeltoCloudClient, public std::enable_shared_from_this<VeltoCloudClient> {
public:
    // What the host gives the client, since the protocol library reaches no
    // platform service itself.
    struct Options {
        // The "velto.cloud.baseURL" setting: read before every request,
        // written by setBaseURL with an accepted address only.
        std::function<std::optional<std::string>()> readBaseURL;
        std::function<void(const std::string&)> writeBaseURL;
        // Queues a function on the main actor; required.
        std::function<void(std::function<void()>)> postToMainActor;
        // Wall-clock time; the system clock when empty.
        std::function<Date()> now;
        // This machine's hardware id as the platform reports it (empty: none).
        std::string platformUUID;
        // Tests only: trust this CA file instead of the system's.
        std::string caFile;
    };

    // The reply type of calls that answer nothing useful: any well-formed
    // JSON document decodes to it, and with allowEmptyBody a 2xx reply with
    // no body at all is accepted too.
    struct EmptyJSON {};

    // One call through the engine.
    struct Request {
        std::string path{};  // below the base URL; a missing leading "/" is added
        std::string method = "GET";
        std::optional<Json> body{};  // an object with the wire's snake-case keys
        bool authorized = false;
        bool retryOnUnauthorized = false;
        bool allowEmptyBody = false;  // only for EmptyJSON
        std::optional<double> timeout{};  // idle seconds; 60 when absent
    };

    // A bug report as the service takes it.
    struct BugReport {
        std::string message;
        Json context = Json::object();  // sent as given
        std::vector<std::uint8_t> screenshot;
        std::string screenshotMIME;
        std::string surface;
        std::string appVersion;
        std::string osVersion;
    };

    static std::shared_ptr<VeltoCloudClient> make(Options options);
    ~VeltoCloudClient();

    // ---- Configuration

    // The built-in API origin, set at build time.
    static const char* const defaultBaseURL;
    // Replies longer than this are refused as undecodable.
    static constexpr std::size_t replyLimit = 8u << 20;
    // Every request and download says who sends it.
    static constexpr const char* userAgent = "VeltoCloudClient/1";
    // Redirect hops followed per call.
    static constexpr int maxRedirects = 5;

    // The accepted form of an address, or none: blanks and line breaks
    // trimmed, one trailing "/" removed; https, or http to a loopback host.
    static std::optional<std::string> normalizedBaseURL(std::string_view text);
    // Throws CloudAPIError: notConfigured when the text is no URL with a
    // scheme, insecureURL when it is neither https nor http to a loopback host.
    static void requireSecureBaseURL(std::string_view text);
    // The base (trimmed, one trailing "/" removed) followed by the path
    // (with a leading "/"), when that parses as a URL.
    static std::optional<std::string> endpointURL(std::string_view base, std::string_view path);
    // Whether the URL's host is "127.0.0.1", "localhost" or "::1".
    static bool isLoopbackHost(std::string_view url);
    // An id as one path segment: every byte but letters, digits and "-._~"
    // percent-encoded, and the dot segments "." and ".." too, so an id can
    // never climb out of its place in the path.
    static std::string pathSegment(std::string_view id);
    // The SHA-256 of the text as a UUID-shaped 8-4-4-4-12 text of its first
    // 32 hexadecimal digits.
    static std::string deriveMachineID(std::string_view text);
    // A PKCE verifier: 32 secure random bytes in base64url without padding.
    static std::string makePKCEVerifier();
    // The S256 challenge of a verifier.
    static std::string makePKCEChallenge(std::string_view verifier);

    // ---- Core

    void setTokenStore(std::shared_ptr<ICloudTokenStore> store) override;
    std::shared_ptr<ICloudTokenStore> tokenStore() const override;
    void setOnAuthChange(std::function<void(bool)> callback) override;
    void setOnSessionExpired(std::function<void()> callback) override;

    // The stored address when it is accepted, else the built-in one.
    std::string baseURL() const override;
    // Stores an accepted address; a refused text changes nothing.
    void setBaseURL(const std::string& text) override;

    bool isSignedIn() const override;
    std::optional<std::string> accessToken() const;
    std::optional<std::string> refreshToken() const;
    std::optional<Date> accessTokenExpiry() const;
    std::optional<std::string> email() const override;
    // The last e-mail used to sign in, else the account's.
    std::optional<std::string> lastEmail() const override;
    // This machine's id: derived from the platform's id when there is one,
    // else a random one kept in the token store.
    std::string machineID() const override;

    // Stores a new session and tells onAuthChange. Throws notSignedIn without
    // a token store, or the store's error when a token or e-mail cannot be
    // written.
    void saveSession(const CloudTokens& tokens, const std::string& email);
    // Forgets the session (the last e-mail only when asked) and tells
    // onAuthChange whether it is still signed in. Tries every item; when
    // any stays, throws velto::Error with the store's texts, which name the
    // items and never their values.
    void signOut(bool clearLastEmail) override;
    void notifyAuthChange(bool signedIn);

    // ---- Engine

    // Sends one call and decodes its 2xx reply into Reply (Reply::fromJSON,
    // or EmptyJSON). Throws CloudAPIError.
    template <class Reply>
    boost::asio::awaitable<Reply> send(Request request);

    // Whether the stored access token expires `leeway` seconds from now or
    // sooner (false when no expiry is stored).
    bool tokenExpiresWithin(double leeway) const;
    // Refreshes the session ahead of a call whose token is about to expire.
    // Fails only with notSignedIn (the session is gone); other refresh
    // failures leave the stored token to be tried.
    boost::asio::awaitable<void> ensureFreshToken();
    // Starts the one shared token refresh, or joins the one in flight, and
    // ends with its outcome.
    boost::asio::awaitable<void> refreshAndRetry();
    // The shared refresh's work: POST /v1/auth/refresh and save the new pair.
    // A refresh token the service refuses ends the session.
    boost::asio::awaitable<void> refreshTokens();
    // Tells onSessionExpired, signs out and throws notSignedIn.
    [[noreturn]] void endExpiredSession();
    // Posts onSessionExpired to the main actor.
    void notifySessionExpired();

    // ---- Sign-in and account

    // The browser authorisation page with PKCE; the base address's own path
    // is replaced. Throws notConfigured or insecureURL.
    std::string authorizeURL(const std::string& clientID, const std::string& redirectURI, const std::string& state,
                             const std::string& codeChallenge, const std::string& scope,
                             const std::optional<std::string>& identityProvider = std::nullopt) const override;
    // Trades the browser's code for a session, then stores the account's
    // e-mail when the account can be read.
    boost::asio::awaitable<CloudTokens> exchangeAuthorizationCode(std::string clientID, std::string code,
                                                                  std::string redirectURI,
                                                                  std::string codeVerifier) override;
    boost::asio::awaitable<CloudTokens> signInWithApple(std::string identityToken, std::optional<std::string> email,
                                                        std::optional<std::string> fullName);
    // Creates an account and signs in ("register" is a C++ keyword).
    boost::asio::awaitable<CloudTokens> registerAccount(std::string email, std::string password) override;
    boost::asio::awaitable<CloudTokens> login(std::string email, std::string password) override;
    boost::asio::awaitable<CloudUser> fetchMe() override;
    // Deletes the account, then signs out and forgets the last e-mail; an
    // item that stays makes it throw, saying the account itself was deleted.
    boost::asio::awaitable<void> deleteAccount(std::string confirmEmail) override;

    // ---- Device presence and relay

    boost::asio::awaitable<CloudDevice> registerDevice(std::string machineID, std::string displayName,
                                                       std::string hostname, std::string appVersion) override;
    boost::asio::awaitable<CloudDevice> sendHeartbeat(std::string deviceID, CloudHeartbeat heartbeat) override;
    boost::asio::awaitable<std::vector<CloudDevice>> listDevices();
    boost::asio::awaitable<void> deleteDevice(std::string deviceID);
    boost::asio::awaitable<void> logoutDevice(std::string deviceID);
    // An empty fingerprint is left out of the request.
    boost::asio::awaitable<CloudCapabilityTicket> requestCapabilityTicket(std::string deviceID, std::string clientKind,
                                                                          std::string keyFingerprint);
    boost::asio::awaitable<CloudRelaySession> createRelaySession(std::string deviceID, std::string clientKind);
    boost::asio::awaitable<void> endRelaySession(std::string sessionID);
    // This host's end of the relay, carrying the stored access token (never
    // refreshed here). Throws notConfigured, insecureURL or notSignedIn.
    std::string relayTunnelURL(const std::string& deviceID, const std::string& machineID) const override;
    // A client's end of the relay, without a query.
    std::string relayClientURL() const;

    // ---- Team, policy key, releases and proxy

    boost::asio::awaitable<CloudTeamSnapshot> fetchTeam() override;
    boost::asio::awaitable<CloudTeamInvite> inviteMember(std::string email) override;
    boost::asio::awaitable<void> revokeInvite(std::string inviteID) override;
    boost::asio::awaitable<void> acceptInvite(std::string inviteID) override;
    boost::asio::awaitable<void> removeMember(std::string userID);
    boost::asio::awaitable<CloudIsolationResponse> setIsolation(std::string deviceID, bool enabled) override;
    // The public key isolation policies and tickets are signed with; sent
    // without a token. Throws decoding when the key set offers none.
    boost::asio::awaitable<std::string> fetchPolicySigningKey() override;
    // The newest releases, the limit held to 1...100.
    boost::asio::awaitable<std::vector<CloudAmbervaleRelease>> fetchReleases(std::int64_t limit);
    // The release marked latest among the newest ten, else the first.
    boost::asio::awaitable<std::optional<CloudAmbervaleRelease>> latestRelease() override;
    // An absolute address as it stands; anything else relative to the
    // built-in API origin (not the configured one).
    static std::optional<std::string> releaseDownloadURL(const std::string& text);
    // The file name an archive is stored under: the release's own when it is
    // one plain name, else one made from the version, else a fixed one.
    static std::string releaseFileName(const CloudAmbervaleRelease& release);
    // Streams the archive into the existing folder and checks its SHA-256;
    // only a matching archive replaces the file there. Answers its path.
    boost::asio::awaitable<std::filesystem::path> downloadRelease(CloudAmbervaleRelease release,
                                                                  std::filesystem::path folder) override;
    // "<download address>.sig" under the same address rules; larger than
    // kReleaseSignatureLimit is refused.
    boost::asio::awaitable<std::string> downloadReleaseSignature(CloudAmbervaleRelease release) override;
    static constexpr std::size_t kReleaseSignatureLimit = 1024;
    // "<download address>.manifest" under the same rules; larger than
    // kReleaseManifestLimit is refused.
    boost::asio::awaitable<std::string> downloadReleaseManifest(CloudAmbervaleRelease release) override;
    static constexpr std::size_t kReleaseManifestLimit = 4096;
    boost::asio::awaitable<std::optional<ProxyProfile>> fetchProxyProfile() override;
    boost::asio::awaitable<void> reportProxyState(std::string deviceID, DeviceProxyState state) override;
    boost::asio::awaitable<DeviceProxyState> assignProxyProfile(std::string deviceID,
                                                                std::optional<std::string> profileID);
    boost::asio::awaitable<CloudBugReportAck> submitBugReport(BugReport report);

private:
    explicit VeltoCloudClient(Options options);

    // Runs the call's steps; answers the body of a 2xx reply to decode, or
    // none when the EmptyJSON rules already accepted it.
    boost::asio::awaitable<std::optional<std::string>> perform(Request request, bool emptyReply);
    // One exchange with redirects followed, in the awaiting coroutine's
    // event loop. With a sink the final reply's body streams to it.
    boost::asio::awaitable<HTTPResponse> transfer(HTTPRequest request, HTTPClient::BodySink sink = {}) const;
    // Register and login: the e-mail and password as typed.
    boost::asio::awaitable<CloudTokens> signInWithPassword(std::string path, std::string email, std::string password);
    // Reads the account and stores its e-mail; a failed read is dropped.
    boost::asio::awaitable<void> storeAccountEmail();
    // The download itself, on a worker.
    boost::asio::awaitable<std::filesystem::path> streamRelease(std::string url, CloudAmbervaleRelease release,
                                                                std::filesystem::path folder) const;
    // A small file published beside a release's archive: "<download
    // address>" + suffix, at most limit bytes.
    boost::asio::awaitable<std::string> downloadReleaseSidecar(CloudAmbervaleRelease release, std::string suffix,
                                                               std::size_t limit, std::string what);
    boost::asio::awaitable<std::string> fetchReleaseSidecar(std::string url, std::size_t limit, std::string what) const;
    std::optional<std::string> storedValue(const char* key) const;
    static std::string baseURLFrom(const std::optional<std::string>& stored);
    // baseURL() after requireSecureBaseURL, kept with the stored text it came
    // from: every call asks, and parsing the same text twice a call was a
    // good part of what a call costs besides the network.
    std::string checkedBaseURL() const;
    void postToMainActor(std::function<void()> work) const;
    static boost::asio::thread_pool& workers();

    template <class Reply>
    static Reply decodeReply(const std::string& body);
    template <class Reply>
    static boost::asio::awaitable<Reply> performAndDecode(std::shared_ptr<VeltoCloudClient> self, Request request);

    Options options_;
    std::string platformUUID_;
    HTTPClient http_;

    mutable std::mutex lock_;  // tokenStore_ and the two callbacks
    std::shared_ptr<ICloudTokenStore> tokenStore_;
    std::function<void(bool)> onAuthChange_;
    std::function<void()> onSessionExpired_;

    mutable std::mutex checkedBaseLock_;  // checkedBase_
    mutable std::optional<std::pair<std::optional<std::string>, std::string>> checkedBase_;  // stored text, base

    std::mutex refreshLock_;  // refreshInFlight_
    std::shared_ptr<CloudRefreshTask> refreshInFlight_;
};

template <class Reply>
Reply VeltoCloudClient::decodeReply(const std::string& body) {
    try {
        const Json document = parseJSON(body);
        if constexpr (std::is_same_v<Reply, EmptyJSON>) {
            return EmptyJSON{};
        } else {
            return Reply::fromJSON(document);
        }
    } catch (const DecodingError&) {
        throw CloudAPIError::decoding();
    } catch (const Json::exception&) {
        throw CloudAPIError::decoding();
    }
}

template <class Reply>
boost::asio::awaitable<Reply> VeltoCloudClient::performAndDecode(std::shared_ptr<VeltoCloudClient> self,
                                                                 Request request) {
    constexpr bool emptyReply = std::is_same_v<Reply, EmptyJSON>;
    // Awaitables are named, never temporaries of the co_await expression:
    // g++ 12 may destroy such temporaries twice.
    auto exchange = self->perform(std::move(request), emptyReply);
    std::optional<std::string> body = co_await std::move(exchange);
    if constexpr (emptyReply) {
        if (!body) co_return EmptyJSON{};
    }
    co_return decodeReply<Reply>(*body);
}

// Not a coroutine itself: the caller awaits the call's own coroutine, one
// frame less on every request.
template <class Reply>
boost::asio::awaitable<Reply> VeltoCloudClient::send(Request request) {
    // The call holds the client until it ends.
    auto call = performAndDecode<Reply>(shared_from_this(), std::move(request));
    if (HTTPClient::resolvesInBackground()) return call;
    // A name lookup would stall the caller's event loop: a worker waits for it instead.
    return boost::asio::co_spawn(workers(), std::move(call), boost::asio::use_awaitable);
}

}  // namespace velto
