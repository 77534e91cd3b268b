#pragma once

#include <cstdint>
#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// The token pair that every sign-in and refresh answers with. `expiresIn`
// counts whole seconds from the reply; `tokenType` is carried but never read.
struct CloudTokens {
    std::string accessToken;
    std::string refreshToken;
    std::int64_t expiresIn = 0;
    std::string tokenType;

    bool operator==(const CloudTokens&) const = default;

    Json toJSON() const;
    static CloudTokens fromJSON(const Json& json);
};

}  // namespace velto
