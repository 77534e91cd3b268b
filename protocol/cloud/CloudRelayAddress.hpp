#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/http/HTTPURL.hpp"

namespace velto {

// Why a relay address cannot be formed; the client reports it as its own
// "not configured" or "insecure URL" error.
enum class CloudRelayAddressProblem { notConfigured, insecureURL };

// A relay address, or why there is none.
using CloudRelayAddressResult = std::variant<std::string, CloudRelayAddressProblem>;

// The two WebSocket addresses of the cloud relay, made from the API's base
// address: its authority with "wss" for https, or "ws" only towards this
// machine, since the tunnel address carries the access token. The base's own
// path, query and fragment are replaced, never kept.
class CloudRelayAddress {
public:
    // The base address as a URL; none means "not configured".
    static std::optional<CloudRelayAddress> parse(std::string_view baseURL);

    // The host's end: "/v1/relay/ws" with access_token, device_id and
    // machine_id, in this order.
    CloudRelayAddressResult tunnelURL(std::string_view accessToken, std::string_view deviceId,
                                      std::string_view machineId) const;
    // A client's end: "/v1/relay/client" without a query; the client adds its own.
    CloudRelayAddressResult clientURL() const;

private:
    explicit CloudRelayAddress(HTTPURL base) : base_(std::move(base)) {}
    CloudRelayAddressResult build(const std::string& path, const std::optional<std::string>& query) const;

    HTTPURL base_;
};

}  // namespace velto
