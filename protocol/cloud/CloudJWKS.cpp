#include "protocol/cloud/CloudJWKS.hpp"

#include <algorithm>

#include "protocol/wire/JSONFields.hpp"

namespace velto {
namespace {

std::optional<std::string> usable(const std::optional<std::string>& x) {
    if (x && !x->empty()) return x;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> CloudJWKS::policySigningKey() const {
    const auto ed25519 = std::find_if(keys.begin(), keys.end(), [](const Key& k) { return k.crv == "Ed25519"; });
    if (ed25519 != keys.end()) {
        if (auto x = usable(ed25519->x)) return x;
    }
    if (keys.empty()) return std::nullopt;
    return usable(keys.front().x);
}

CloudJWKS::Key CloudJWKS::Key::fromJSON(const Json& json) {
    JSONFieldReader in(json, "CloudJWKS.Key");
    return Key{in.optionalString("x"), in.optionalString("crv")};
}

CloudJWKS CloudJWKS::fromJSON(const Json& json) {
    JSONFieldReader in(json, "CloudJWKS");
    return CloudJWKS{in.records("keys", &Key::fromJSON)};
}

}  // namespace velto
