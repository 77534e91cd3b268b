#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/AmbervaleSigningIdentity.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// The answer to "signing.status" for the requesting teammate.
struct AmbervaleSigningStatus {
    bool isolationArmed = false;
    bool hasCertificate = false;
    std::vector<AmbervaleSigningIdentity> identities;
    std::int64_t profileCount = 0;
    bool hasAscKey = false;
    std::optional<std::string> ascKeyId;

    bool operator==(const AmbervaleSigningStatus&) const = default;

    Json toJSON() const;
    static AmbervaleSigningStatus fromJSON(const Json& json);
};

}  // namespace velto
