#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

// One request head of the loopback media HTTP bridge, as the bridge reads it:
// only GET and OPTIONS mean anything, and nothing behind the head is read.
struct MediaHTTPRequest {
    // The first word of the request line, upper-cased.
    std::string method;
    // The target up to its first "?", exactly as sent (no percent-decoding).
    std::string path;
    // The target after its first "?"; empty when there is none.
    std::string query;
    // Names lower-cased, values trimmed of blanks and tabs; of repeated names
    // the last line wins.
    std::map<std::string, std::string> headers;

    std::optional<std::string> header(const std::string& lowerCaseName) const;
};

// Lines end with CR LF only. The request line needs a method and a target;
// the protocol version may be missing (some tools leave it out). None when
// the request line has fewer than two words.
std::optional<MediaHTTPRequest> parseRequest(std::string_view head);

// The first value of `name` in a query text (names compared ignoring case),
// percent-decoded, or as sent when it is not valid percent-encoding; an
// empty text for a bare name. "+" stays "+". None when the name is absent.
std::optional<std::string> queryValue(std::string_view query, std::string_view name);

// Whether a value holds a control character (C0 or DEL), which must never be
// echoed into a response header.
bool holdsControlCharacter(std::string_view value);

// A request value as it may go into the log (LogLineText::clientText): a
// client can neither forge or split log lines nor make them long.
std::string escapedForLog(std::string_view value);

}  // namespace velto
