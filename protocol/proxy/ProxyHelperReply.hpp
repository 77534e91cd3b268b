#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// The answer to every call of the proxy helper. Optional fields are left
// out when empty.
struct ProxyHelperReply {
    bool ok = false;
    std::string detail;
    std::optional<std::vector<std::string>> applied;
    std::optional<std::map<std::string, std::string>> failed;
    std::optional<bool> verified;
    std::optional<std::string> systemProxyJSON;
    std::optional<std::int64_t> protocolVersion;

    Json toJSON() const;
    static ProxyHelperReply fromJSON(const Json& json);

    // Compact JSON text; the fixed {"ok":false,"detail":"encode falhou"} when
    // the reply has no JSON form.
    std::string encode() const;
    // None when the text is not a reply.
    static std::optional<ProxyHelperReply> decode(const std::string& text);
};

}  // namespace velto
