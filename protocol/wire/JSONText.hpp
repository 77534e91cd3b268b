#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velto {

using Json = nlohmann::json;

// Deepest nesting of arrays and objects accepted from a peer. Far above what
// any record of the host needs, far below what would exhaust a thread's stack.
inline constexpr std::size_t kMaxJSONDepth = 128;

// Parses one JSON text. Refuses (DecodingError) text that is not JSON, holds
// invalid UTF-8, nests deeper than maxDepth, or has anything after the value.
Json parseJSON(std::string_view text, std::size_t maxDepth = kMaxJSONDepth);

// Compact text for the wire. Invalid UTF-8 in a string is replaced by U+FFFD,
// so what goes out is always parseable JSON.
std::string writeCompactJSON(const Json& value);

// Pretty-printed text with sorted keys, for documents kept on disk.
std::string writeStoredJSON(const Json& value);

// Whether text is well-formed UTF-8 (no overlongs, surrogates or code points
// above U+10FFFF).
bool isValidUTF8(std::string_view text);

}  // namespace velto
