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

// The bytes of a base64url text (RFC 4648, section 5) with or without "="
// padding: "-" and "_" stand for "+" and "/", the text is padded to a
// multiple of 4 and then decoded strictly. Refused (none): white space, any
// character outside the alphabet, padding anywhere but at the end, a length
// that no padding can complete. An empty text is zero bytes. Signed tokens
// are decoded with it, so nothing is skipped or repaired on the way.
std::optional<std::vector<std::uint8_t>> decodeURL(std::string_view text);

}  // namespace velto::Base64
