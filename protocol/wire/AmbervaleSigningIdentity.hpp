#pragma once

#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// One code-signing identity in a teammate's signing keychain.
struct AmbervaleSigningIdentity {
    std::string name;
    // SHA-1 fingerprint in hexadecimal.
    std::string sha1;

    bool operator==(const AmbervaleSigningIdentity&) const = default;

    Json toJSON() const;
    static AmbervaleSigningIdentity fromJSON(const Json& json);
};

}  // namespace velto
