#pragma once

#include <optional>
#include <string_view>

#include "protocol/wire/RawStringEnum.hpp"

namespace velto {

// Event names the tablet link pushes as notifications. The table is also the
// JSON codec.
enum class PadLinkRPCEvent { agentPatch, sessionChanged, terminalOut, buildChanged, notify };

inline constexpr RawStringTable<PadLinkRPCEvent, 5> kPadLinkRPCEvents{
    "PadLinkRPCEvent", {"agent.patch", "session.changed", "terminal.out", "build.changed", "notify"}};

inline constexpr std::string_view rawValue(PadLinkRPCEvent event) { return kPadLinkRPCEvents.rawValue(event); }

inline constexpr std::optional<PadLinkRPCEvent> parsePadLinkRPCEvent(std::string_view text) {
    return kPadLinkRPCEvents.parse(text);
}

}  // namespace velto
