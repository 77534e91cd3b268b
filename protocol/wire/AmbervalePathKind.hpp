#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "protocol/wire/RawStringEnum.hpp"

namespace velto {

// The kind of a way to reach a host. The cases are declared in priority
// order, so `<` on kinds compares priorities: lan < tailscale < publicWAN <
// relay. The table is the JSON codec (toJSON/fromJSON); publicWAN is written
// "public".
enum class AmbervalePathKind {
    lan,
    tailscale,
    publicWAN,
    relay,
};

inline constexpr RawStringTable<AmbervalePathKind, 4> kAmbervalePathKinds{"AmbervalePathKind",
                                                                          {"lan", "tailscale", "public", "relay"}};

inline constexpr std::array<AmbervalePathKind, 4> kAmbervalePathKindAllCases{
    AmbervalePathKind::lan, AmbervalePathKind::tailscale, AmbervalePathKind::publicWAN, AmbervalePathKind::relay};

// The kinds of the host's own addresses, as opposed to the cloud relay.
inline constexpr std::array<AmbervalePathKind, 3> kAmbervalePathKindDirectKinds{
    AmbervalePathKind::lan, AmbervalePathKind::tailscale, AmbervalePathKind::publicWAN};

inline constexpr std::string_view rawValue(AmbervalePathKind kind) { return kAmbervalePathKinds.rawValue(kind); }

// Exact match only: "LAN" is not a kind.
inline constexpr std::optional<AmbervalePathKind> parseAmbervalePathKind(std::string_view text) {
    return kAmbervalePathKinds.parse(text);
}

inline constexpr int priority(AmbervalePathKind kind) { return static_cast<int>(kind); }

inline constexpr std::string_view displayName(AmbervalePathKind kind) {
    constexpr std::array<std::string_view, 4> names{"LAN", "Tailscale", "Public", "Relay"};
    return names[static_cast<std::size_t>(kind)];
}

inline constexpr bool isRelay(AmbervalePathKind kind) { return kind == AmbervalePathKind::relay; }

}  // namespace velto

template <>
struct std::hash<velto::AmbervalePathKind> {
    std::size_t operator()(velto::AmbervalePathKind kind) const noexcept {
        return std::hash<std::string_view>{}(velto::rawValue(kind));
    }
};
