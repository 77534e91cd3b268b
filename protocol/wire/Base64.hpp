#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::Base64 {

// Standard base64 with padding.
std::string encode(const std::vector<std::uint8_t>& bytes);

// The bytes of a padded base64 text without whitespace; none when the text
// is empty, not a multiple of 4 long or holds a character outside the alphabet.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace velto::Base64
