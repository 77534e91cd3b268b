#pragma once

#include <optional>

#include "protocol/proxy/ProxyProfile.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// The proxy profile's reply: {"profile": {...}}; a missing or null profile
// means the account has none.
struct CloudProfileWrap {
    std::optional<ProxyProfile> profile;

    bool operator==(const CloudProfileWrap&) const = default;

    static CloudProfileWrap fromJSON(const Json& json);
};

}  // namespace velto
