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
//   act on C1 controls;
// - format characters (general category Cf: the bidi marks, embeddings,
//   overrides and isolates U+200E/F, U+061C, U+202A-U+202E, U+2066-U+2069,
//   zero-width characters, U+FEFF...) become "\uHHHH", or "\UHHHHHHHH"
//   beyond U+FFFF: they reorder or hide the text a reader sees.
// Everything else, a backslash included, is kept as it is, so plain UTF-8
// text and paths read unchanged.
namespace LogLineText {

std::string escaped(std::string_view text);

// How a log line names a request, run or job: the first eight characters of
// its id, enough to follow one through the log without the whole of it.
std::string shortID(std::string_view id);

}  // namespace LogLineText
}  // namespace velto
