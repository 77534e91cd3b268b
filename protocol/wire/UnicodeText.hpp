#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velto {

// Text operations on UTF-8 that never depend on the process locale. A
// "character" here is a user-perceived character (an extended grapheme
// cluster), as a person counts them. Invalid UTF-8 bytes count as one
// character each and are kept unchanged.
namespace UnicodeText {

std::size_t characterCount(std::string_view text);

// The first n characters of text (all of it when it is shorter).
std::string characterPrefix(std::string_view text, std::size_t n);

// Unicode lower-casing of the whole text, with the full (not the simple)
// mappings and no regard to context or language.
std::string lowercased(std::string_view text);
// Whether the two texts are equal once both are lower-cased as above.
bool sameIgnoringCase(std::string_view a, std::string_view b);

// Removes white space and newlines from both ends: the Unicode space
// separators, tab, U+000A to U+000D, U+0085, U+2028 and U+2029.
std::string trimmed(std::string_view text);

// Whether a code point is one of the characters trimmed above.
bool isWhitespaceOrNewline(char32_t codePoint);

}  // namespace UnicodeText
}  // namespace velto
