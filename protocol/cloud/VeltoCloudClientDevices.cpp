#include "protocol/cloud/VeltoCloudClient.hpp"

#include "protocol/cloud/CloudDevicesWrap.hpp"
#include "protocol/cloud/CloudRelayAddress.hpp"

namespace velto {
namespace {

// An authorised call that refreshes and repeats once after a 401, as every
// device and relay call is.
VeltoCloudClient::Request authorisedCall(std::string method, std::string path, std::optional<Json> body = std::nullopt,
                                         bool allowEmptyBody = false) {
    return {.path = std::move(path), .method = std::move(method), .body = std::move(body), .authorized = true,
            .retryOnUnauthorized = true, .allowEmptyBody = allowEmptyBody};
}

std::string relayAddressOrThrow(const CloudRelayAddressResult& result) {
    if (const auto* address = std::get_if<std::string>(&result)) return *address;
    if (std::get<CloudRelayAddressProblem>(result) == CloudRelayAddressProblem::insecureURL) {
        throw CloudAPIError::insecureURL();
    }
    throw CloudAPIError::notConfigured();
}

}  // namespace

boost::asio::awaitable<CloudDevice> VeltoCloudClient::registerDevice(std::string machineID, std::string displayName,
                                                                     std::string hostname, std::string appVersion) {
    Json body{{"machine_id", machineID}, {"display_name", displayName}, {"hostname", hostname},
              {"app_version", appVersion}};
    auto call = send<CloudDevice>(authorisedCall("POST", "/v1/devices/register", std::move(body)));
    co_return co_await std::move(call);
}

boost::asio::awaitable<CloudDevice> VeltoCloudClient::sendHeartbeat(std::string deviceID, CloudHeartbeat beat) {
    Json body{{"online", beat.online},
              {"accepting", beat.accepting},
              {"app_version", beat.appVersion},
              {"hostname", beat.hostname},
              {"display_name", beat.displayName},
              {"public_host", beat.publicHost},
              {"public_ssh_port", beat.publicSSHPort},
              {"public_agent_port", beat.publicAgentPort},
              {"public_media_port", beat.publicMediaPort},
              {"direct_addresses", Json::array()}};
    for (Json& address : beat.directAddresses) body["direct_addresses"].push_back(std::move(address));
    auto call = send<CloudDevice>(
        authorisedCall("POST", "/v1/devices/" + pathSegment(deviceID) + "/heartbeat", std::move(body)));
    co_return co_await std::move(call);
}

boost::asio::awaitable<std::vector<CloudDevice>> VeltoCloudClient::listDevices() {
    auto call = send<CloudDevicesWrap>(authorisedCall("GET", "/v1/devices"));
    co_return (co_await std::move(call)).devices;
}

boost::asio::awaitable<void> VeltoCloudClient::deleteDevice(std::string deviceID) {
    auto call = send<EmptyJSON>(authorisedCall("DELETE", "/v1/devices/" + pathSegment(deviceID), std::nullopt, true));
    co_await std::move(call);
}

boost::asio::awaitable<void> VeltoCloudClient::logoutDevice(std::string deviceID) {
    auto call = send<EmptyJSON>(
        authorisedCall("POST", "/v1/devices/" + pathSegment(deviceID) + "/logout", std::nullopt, true));
    co_await std::move(call);
}

boost::asio::awaitable<CloudCapabilityTicket> VeltoCloudClient::requestCapabilityTicket(std::string deviceID,
                                                                                        std::string clientKind,
                                                                                        std::string keyFingerprint) {
    Json body{{"device_id", deviceID}, {"client_kind", clientKind}};
    if (!keyFingerprint.empty()) body["key_fingerprint"] = keyFingerprint;
    auto call = send<CloudCapabilityTicket>(authorisedCall("POST", "/v1/capabilities", std::move(body)));
    co_return co_await std::move(call);
}

boost::asio::awaitable<CloudRelaySession> VeltoCloudClient::createRelaySession(std::string deviceID,
                                                                               std::string clientKind) {
    Json body{{"device_id", deviceID}, {"client_kind", clientKind}};
    auto call = send<CloudRelaySession>(authorisedCall("POST", "/v1/relay/sessions", std::move(body)));
    co_return co_await std::move(call);
}

boost::asio::awaitable<void> VeltoCloudClient::endRelaySession(std::string sessionID) {
    auto call =
        send<EmptyJSON>(authorisedCall("DELETE", "/v1/relay/sessions/" + pathSegment(sessionID), std::nullopt, true));
    co_await std::move(call);
}

std::string VeltoCloudClient::relayTunnelURL(const std::string& deviceID, const std::string& machineID) const {
    const std::string base = baseURL();
    requireSecureBaseURL(base);
    const auto relay = CloudRelayAddress::parse(base);
    if (!relay) throw CloudAPIError::notConfigured();
    const auto token = accessToken();
    if (!token) throw CloudAPIError::notSignedIn();
    return relayAddressOrThrow(relay->tunnelURL(*token, deviceID, machineID));
}

std::string VeltoCloudClient::relayClientURL() const {
    const std::string base = baseURL();
    requireSecureBaseURL(base);
    const auto relay = CloudRelayAddress::parse(base);
    if (!relay) throw CloudAPIError::notConfigured();
    return relayAddressOrThrow(relay->clientURL());
}

}  // namespace velto
