#include "protocol/cloud/CloudRelayAddress.hpp"

namespace velto {

std::optional<CloudRelayAddress> CloudRelayAddress::parse(std::string_view baseURL) {
    auto url = HTTPURL::parse(baseURL);
    if (!url) return std::nullopt;
    return CloudRelayAddress(std::move(*url));
}

CloudRelayAddressResult CloudRelayAddress::tunnelURL(std::string_view accessToken, std::string_view deviceId,
                                                     std::string_view machineId) const {
    const std::string query = "access_token=" + urlQueryValue(accessToken) + "&device_id=" + urlQueryValue(deviceId) +
                              "&machine_id=" + urlQueryValue(machineId);
    return build("/v1/relay/ws", query);
}

CloudRelayAddressResult CloudRelayAddress::clientURL() const { return build("/v1/relay/client", std::nullopt); }

CloudRelayAddressResult CloudRelayAddress::build(const std::string& path,
                                                 const std::optional<std::string>& query) const {
    std::string scheme = "wss";
    if (base_.scheme != "https") {
        if (!base_.isLoopbackHost()) return CloudRelayAddressProblem::insecureURL;
        scheme = "ws";
    }
    auto text = base_.rebuilt(scheme, path);
    if (!text) return CloudRelayAddressProblem::notConfigured;
    // The query is appended as encoded here: libcurl would rewrite its
    // percent-escapes. A WebSocket address has no fragment, so it ends here.
    if (query) *text += "?" + *query;
    return *text;
}

}  // namespace velto
