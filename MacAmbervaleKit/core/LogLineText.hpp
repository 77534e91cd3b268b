#pragma once

#include <cstddef>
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

// How much of one piece of client text a log line keeps (see clientText).
inline constexpr std::size_t kClientTextBytes = 256;
// How much a log line keeps of why a program could not start, as the
// program's error stream said it (the sandbox's relay names a teammate's
// group or lock by its whole path, then the cause).
inline constexpr std::size_t kStartFailureBytes = 512;

// Text a client chose (a user name, path, method, header, command...) as it
// may stand in a log line: escaped as above, then cut to at most `maxBytes`
// bytes, never inside an escape or a UTF-8 character, and when cut followed
// by "…(N bytes)" with N the text's own length. Escaping does not grow it
// again, so the logger's own pass leaves it as it is. Without the cut, a
// client could make each line it may cause as long as its protocol lets it
// send (an SSH user name of 250 KB) and push the log's older lines out with
// the few lines it is allowed.
std::string clientText(std::string_view text, std::size_t maxBytes = kClientTextBytes);

// How a log line names a request, run or job: the first eight characters of
// its id, enough to follow one through the log without the whole of it.
std::string shortID(std::string_view id);

}  // namespace LogLineText
}  // namespace velto
