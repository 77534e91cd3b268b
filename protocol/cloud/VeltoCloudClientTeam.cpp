#include "protocol/cloud/VeltoCloudClient.hpp"

#include <algorithm>

#include "protocol/cloud/CloudAck.hpp"
#include "protocol/cloud/CloudJWKS.hpp"
#include "protocol/cloud/CloudProfileWrap.hpp"
#include "protocol/cloud/CloudReleasesWrap.hpp"
#include "protocol/wire/Base64.hpp"

namespace velto {
namespace {

VeltoCloudClient::Request call(std::string method, std::string path, std::optional<Json> body = std::nullopt,
                               bool authorized = true, bool allowEmptyBody = false) {
    return {.path = std::move(path), .method = std::move(method), .body = std::move(body), .authorized = authorized,
            .retryOnUnauthorized = true, .allowEmptyBody = allowEmptyBody};
}

Json textOrNull(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

boost::asio::awaitable<CloudTeamSnapshot> VeltoCloudClient::fetchTeam() {
    auto read = send<CloudTeamSnapshot>(call("GET", "/v1/team"));
    co_return co_await std::move(read);
}

boost::asio::awaitable<CloudTeamInvite> VeltoCloudClient::inviteMember(std::string email) {
    auto invite = send<CloudTeamInvite>(call("POST", "/v1/team/invites", Json{{"email", email}}));
    co_return co_await std::move(invite);
}

boost::asio::awaitable<void> VeltoCloudClient::revokeInvite(std::string inviteID) {
    auto revoke = send<EmptyJSON>(call("DELETE", "/v1/team/invites/" + pathSegment(inviteID), std::nullopt, true, true));
    co_await std::move(revoke);
}

boost::asio::awaitable<void> VeltoCloudClient::acceptInvite(std::string inviteID) {
    auto accept = send<CloudAck>(call("POST", "/v1/team/invites/" + pathSegment(inviteID) + "/accept", Json::object()));
    co_await std::move(accept);
}

boost::asio::awaitable<void> VeltoCloudClient::removeMember(std::string userID) {
    auto remove = send<EmptyJSON>(call("DELETE", "/v1/team/members/" + pathSegment(userID), std::nullopt, true, true));
    co_await std::move(remove);
}

boost::asio::awaitable<CloudIsolationResponse> VeltoCloudClient::setIsolation(std::string deviceID, bool enabled) {
    auto change = send<CloudIsolationResponse>(
        call("POST", "/v1/devices/" + pathSegment(deviceID) + "/isolation", Json{{"enabled", enabled}}));
    co_return co_await std::move(change);
}

boost::asio::awaitable<std::string> VeltoCloudClient::fetchPolicySigningKey() {
    auto read = send<CloudJWKS>(call("GET", "/.well-known/jwks.json", std::nullopt, false));
    const CloudJWKS keys = co_await std::move(read);
    auto key = keys.policySigningKey();
    if (!key) throw CloudAPIError::decoding();
    co_return *key;
}

boost::asio::awaitable<std::vector<CloudAmbervaleRelease>> VeltoCloudClient::fetchReleases(std::int64_t limit) {
    const std::int64_t clamped = std::clamp<std::int64_t>(limit, 1, 100);
    auto read = send<CloudReleasesWrap>(
        call("GET", "/v1/releases/mac-ambervale?limit=" + std::to_string(clamped), std::nullopt, false));
    co_return (co_await std::move(read)).releases;
}

boost::asio::awaitable<std::optional<CloudAmbervaleRelease>> VeltoCloudClient::latestRelease() {
    auto read = fetchReleases(10);
    const std::vector<CloudAmbervaleRelease> releases = co_await std::move(read);
    const auto marked = std::find_if(releases.begin(), releases.end(), [](const auto& r) { return r.isLatest; });
    if (marked != releases.end()) co_return *marked;
    if (releases.empty()) co_return std::nullopt;
    co_return releases.front();
}

boost::asio::awaitable<std::optional<ProxyProfile>> VeltoCloudClient::fetchProxyProfile() {
    auto read = send<CloudProfileWrap>(call("GET", "/v1/proxy-profile"));
    co_return (co_await std::move(read)).profile;
}

boost::asio::awaitable<void> VeltoCloudClient::reportProxyState(std::string deviceID, DeviceProxyState state) {
    // The device id travels in the path, not in the body.
    Json body{{"system_proxy", state.systemProxy},
              {"user_scope", {{"git", state.userScope.git}, {"ide", state.userScope.ide}, {"env", state.userScope.env}}},
              {"profile_id", textOrNull(state.profileId)},
              {"applied_at", textOrNull(state.appliedAt)},
              {"last_error", textOrNull(state.lastError)}};
    auto report = send<DeviceProxyState>(call("PUT", "/v1/devices/" + pathSegment(deviceID) + "/proxy", std::move(body)));
    co_await std::move(report);
}

boost::asio::awaitable<DeviceProxyState> VeltoCloudClient::assignProxyProfile(std::string deviceID,
                                                                              std::optional<std::string> profileID) {
    Json body{{"profile_id", textOrNull(profileID)}};
    auto assign = send<DeviceProxyState>(call("PUT", "/v1/devices/" + pathSegment(deviceID) + "/proxy", std::move(body)));
    co_return co_await std::move(assign);
}

boost::asio::awaitable<CloudBugReportAck> VeltoCloudClient::submitBugReport(BugReport report) {
    Json body{{"message", report.message},
              {"context", std::move(report.context)},
              {"screenshot_base64", Base64::encode(report.screenshot)},
              {"screenshot_mime", report.screenshotMIME},
              {"surface", report.surface},
              {"app_version", report.appVersion},
              {"os_version", report.osVersion}};
    Request request = call("POST", "/v1/bug-reports", std::move(body));
    request.timeout = 60;
    auto submit = send<CloudBugReportAck>(std::move(request));
    co_return co_await std::move(submit);
}

}  // namespace velto
