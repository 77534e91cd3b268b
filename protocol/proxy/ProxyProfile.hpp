#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// The proxy profile an organisation manages for its members' hosts, as the
// cloud delivers it. Its JSON keys are the camel-case field names. `mode`
// stays text so that a word this build does not know still decodes and is
// refused where profiles are checked; ports are not range-checked here either.
struct ProxyProfile {
    struct ProxyEndpoint {
        std::string host;
        std::int64_t port = 0;
        bool operator==(const ProxyEndpoint&) const = default;

        Json toJSON() const;
        static ProxyEndpoint fromJSON(const Json& json);
    };

    std::string id;
    std::string managedBy;
    std::string label;
    std::string updatedAt;  // the cloud's text, never parsed
    bool enabled = false;
    std::string mode;  // "pac" or "explicit"
    std::optional<std::string> pacUrl;
    std::optional<ProxyEndpoint> socks5;
    std::optional<ProxyEndpoint> http;
    std::optional<std::vector<std::string>> bypass;
    std::optional<std::string> credentialRef;

    enum class Mode { pac, explicit_ };

    bool operator==(const ProxyProfile&) const = default;

    // The proxy address for git, the editors and the environment: the SOCKS5
    // endpoint as "socks5h://host:port", else the HTTP one as
    // "http://host:port", else none. The host is the trimmed one that the
    // validator checked.
    std::optional<std::string> proxyURL() const;
    // The mode whose word equals `mode` exactly, or none.
    std::optional<Mode> parsedMode() const;
    // socks5 when present, else http.
    std::optional<ProxyEndpoint> endpoint() const;

    Json toJSON() const;
    static ProxyProfile fromJSON(const Json& json);
};

}  // namespace velto
