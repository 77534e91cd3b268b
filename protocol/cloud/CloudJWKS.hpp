#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// The key set with which the cloud signs isolation policies and capability
// tickets; only each key's curve and public value are read.
struct CloudJWKS {
    struct Key {
        std::optional<std::string> x;  // base64url of the public key
        std::optional<std::string> crv;

        bool operator==(const Key&) const = default;

        static Key fromJSON(const Json& json);
    };

    std::vector<Key> keys;

    bool operator==(const CloudJWKS&) const = default;

    // The "x" of the first Ed25519 key when it has one; the search ends at
    // that key. Otherwise the first key's "x", whatever its curve. None when
    // neither is a non-empty text.
    std::optional<std::string> policySigningKey() const;

    static CloudJWKS fromJSON(const Json& json);
};

}  // namespace velto
