#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velto {

// Bytes as valid UTF-8: each maximal invalid subsequence (a stray byte, a
// character cut short, an overlong form, a surrogate) becomes one U+FFFD, as
// the Unicode standard recommends, so a character cut in half costs exactly
// one replacement character and the rest stays readable.
std::string repairedUTF8(std::string_view bytes);

// What starts at bytes[at] (at < bytes.size()): a well-formed character, or
// the maximal invalid subsequence that repairedUTF8 turns into one U+FFFD.
// isValidUTF8 judges by it too: a text is valid exactly when repairedUTF8
// leaves it unchanged.
struct UTF8Sequence {
    std::size_t length;  // at least 1
    bool valid;
};
UTF8Sequence utf8SequenceAt(std::string_view bytes, std::size_t at);

// The code point of a sequence utf8SequenceAt judged well-formed.
char32_t utf8CodePoint(std::string_view sequence);

// A code point (a Unicode scalar value) appended in UTF-8.
void appendUTF8(std::string& out, char32_t codePoint);

// Bytes cut at an arbitrary point may end with the start of a character
// whose rest was cut away, or begin with the rest of one whose start was:
// these drop that part, by the length the lead byte claims, and leave any
// other text (valid or not) as it is.
std::string_view withoutCutCharacterAtEnd(std::string_view bytes);
std::string_view withoutCutCharacterAtStart(std::string_view bytes);

}  // namespace velto
