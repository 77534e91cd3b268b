#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/IUserDefaults.hpp"

namespace velto {

// The browser origins allowed to use the loopback media HTTP bridge, kept in
// the setting "ambervale.mediaHTTPOrigins". The bridge reads them for every
// request; the runtime edits them.
namespace AmbervaleMediaHTTPOrigins {

inline constexpr const char* settingsKey = "ambervale.mediaHTTPOrigins";

// The built-in list, in normalised form.
const std::vector<std::string>& defaultOrigins();

// Blanks and line ends trimmed, lower-cased, every trailing "/" removed.
std::string normalizeOrigin(std::string_view origin);

// The stored origins, normalised, empty ones dropped; the built-in list
// when nothing usable is stored.
std::vector<std::string> allowedOrigins(const IUserDefaults& defaults);

// Normalises the list and stores it, or removes the setting when the list
// equals the built-in one. Never throws: a list that cannot be stored
// leaves the setting as it was.
void setAllowedOrigins(IUserDefaults& defaults, const std::vector<std::string>& origins);

}  // namespace AmbervaleMediaHTTPOrigins
}  // namespace velto
