#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "protocol/wire/RawStringEnum.hpp"

namespace velto {

// How the credential of a host agent job is presented to the model provider.
enum class AmbervaleHostAgentAuthKind {
    apiKey,
    codexOAuth,
};

inline constexpr RawStringTable<AmbervaleHostAgentAuthKind, 2> kAmbervaleHostAgentAuthKinds{
    "AmbervaleHostAgentAuthKind", {"apiKey", "codexOAuth"}};

inline constexpr std::string_view rawValue(AmbervaleHostAgentAuthKind kind) {
    return kAmbervaleHostAgentAuthKinds.rawValue(kind);
}

// Exact match only: "APIKEY" or "ApiKey" gives nothing.
inline constexpr std::optional<AmbervaleHostAgentAuthKind> parseAmbervaleHostAgentAuthKind(std::string_view text) {
    return kAmbervaleHostAgentAuthKinds.parse(text);
}

}  // namespace velto

template <>
struct std::hash<velto::AmbervaleHostAgentAuthKind> {
    std::size_t operator()(velto::AmbervaleHostAgentAuthKind kind) const noexcept {
        return std::hash<std::string_view>{}(velto::rawValue(kind));
    }
};
