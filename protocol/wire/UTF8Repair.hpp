#pragma once

#include <string>
#include <string_view>

namespace velto {

// Bytes as valid UTF-8: each maximal invalid subsequence (a stray byte, a
// character cut short, an overlong form, a surrogate) becomes one U+FFFD, as
// the Unicode standard recommends, so a character cut in half costs exactly
// one replacement character and the rest stays readable.
std::string repairedUTF8(std::string_view bytes);

}  // namespace velto
