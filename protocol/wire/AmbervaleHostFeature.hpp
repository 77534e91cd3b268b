#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "protocol/wire/RawStringEnum.hpp"

namespace velto {

// The groups of methods a host announces in its description.
enum class AmbervaleHostFeature {
    scripts,
    mcp,
    skills,
    hostAgent,
    automations,
    macApps,
    ports,
    simulators,
    stream,
    usbClientShares,
    signing,
    inputChannel,
    durableShell,
};

inline constexpr RawStringTable<AmbervaleHostFeature, 13> kAmbervaleHostFeatures{
    "AmbervaleHostFeature",
    {"scripts", "mcp", "skills", "host-agent", "automations", "mac-apps", "ports", "simulators", "stream",
     "usb-client-shares", "signing", "input-channel", "durable-shell"}};

inline constexpr std::string_view rawValue(AmbervaleHostFeature feature) {
    return kAmbervaleHostFeatures.rawValue(feature);
}

inline constexpr std::optional<AmbervaleHostFeature> parseAmbervaleHostFeature(std::string_view name) {
    return kAmbervaleHostFeatures.parse(name);
}

// What a protocol-1 host offered.
inline constexpr std::array<AmbervaleHostFeature, 9> kAmbervaleLegacyFeatures{
    AmbervaleHostFeature::scripts,    AmbervaleHostFeature::hostAgent,       AmbervaleHostFeature::automations,
    AmbervaleHostFeature::macApps,    AmbervaleHostFeature::ports,           AmbervaleHostFeature::simulators,
    AmbervaleHostFeature::stream,     AmbervaleHostFeature::usbClientShares, AmbervaleHostFeature::signing,
};

}  // namespace velto
