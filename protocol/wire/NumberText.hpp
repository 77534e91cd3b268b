#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

// A decimal integer with an optional sign and nothing else (no blanks, no
// base prefix), within 64 bits; none otherwise. Tools' numbers (pids, ports)
// are read with it, never with the locale-dependent C functions.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);

// The same within 32 bits.
std::optional<std::int32_t> parseDecimalInt32(std::string_view text);

// printf-style "%.<digits>f" that always uses "." as the decimal point,
// whatever the process locale says.
std::string formatFixed(double value, int digits);

}  // namespace velto
