#include "protocol/wire/NumberText.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace velto {

std::string formatFixed(double value, int digits) {
    // std::to_chars never consults the locale.
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
    if (result.ec != std::errc()) return std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
    return std::string(buffer, result.ptr);
}

}  // namespace velto
