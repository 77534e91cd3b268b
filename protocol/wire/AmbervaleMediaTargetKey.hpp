#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/wire/AmbervaleStreamTarget.hpp"

namespace velto {

// Names of capture sessions: "default", or a prefix and an identifier
// ("sim:<udid>", "win:<window number>", "disp:<display number>"). Every
// service that looks a session up forms or normalises its key here, so the
// same target always lands on the same session.
namespace AmbervaleMediaTargetKey {

inline constexpr std::string_view defaultKey = "default";
inline constexpr std::string_view simulatorPrefix = "sim:";
inline constexpr std::string_view windowPrefix = "win:";
inline constexpr std::string_view displayPrefix = "disp:";

// "sim:" and the udid trimmed and lower-cased; a blank udid gives "sim:".
std::string simulator(std::string_view udid);
// The prefix and the number in decimal, whatever the number.
std::string window(std::int64_t windowID);
std::string display(std::int64_t displayID);

// The key of a target, or none when its kind is unknown or its identifier
// missing (an empty udid, a window or display number below 1).
std::optional<std::string> key(const AmbervaleStreamTarget& target);

// The canonical form of a key a client sent, or none when it names no
// session: trimmed, lower-cased, numbers rewritten in plain decimal.
std::optional<std::string> normalize(std::optional<std::string_view> supplied);

}  // namespace AmbervaleMediaTargetKey
}  // namespace velto
