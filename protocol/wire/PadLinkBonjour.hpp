#pragma once

#include <string_view>

namespace velto {

// Service names of the tablet link. The host only defines them.
namespace PadLinkBonjour {

inline constexpr std::string_view serviceType = "_velto-ide._tcp";
inline constexpr std::string_view mediaServiceType = "_velto-ide-media._tcp";
inline constexpr std::string_view domain = "local.";
inline constexpr std::string_view deviceKind = "ipad";

}  // namespace PadLinkBonjour
}  // namespace velto
