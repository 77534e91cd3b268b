#pragma once

#include <string>
#include <string_view>

namespace velto {

// Text as it may stand inside one line of the host log. Messages carry text
// that network clients chose (user names, request ids, paths, commands), so
// nothing in them may end a line, start a forged one or drive the terminal
// or viewer that shows the log:
// - line feed, carriage return and tab become "\n", "\r" and "\t";
// - every other C0 control, DEL, and every byte that is not part of
//   well-formed UTF-8 becomes "\xHH" (two lowercase hex digits of the byte);
// - the C1 controls U+0080-U+009F (NEL among them) and the line and
//   paragraph separators U+2028 and U+2029 become "\uHHHH": text widgets,
//   editors and line splitters take them as line breaks, and terminals may
//   act on C1 controls.
// Everything else, a backslash included, is kept as it is, so plain UTF-8
// text and paths read unchanged.
namespace LogLineText {

std::string escaped(std::string_view text);

}  // namespace LogLineText
}  // namespace velto
