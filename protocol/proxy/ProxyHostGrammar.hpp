#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto {

// The strict grammar for every host, address and bypass entry that reaches
// the system proxy. These values end up as arguments of tools run as root and
// inside settings files, so anything outside the grammar (a leading "-",
// blanks, control characters, quotes) is refused rather than escaped.
namespace ProxyHostGrammar {

// A DNS name (letters, digits, "-" inside labels, "." between labels, at
// most 253 bytes), an IPv4 dotted quad, or an IPv6 literal without brackets.
bool isHost(std::string_view text);

bool isIPv4(std::string_view text);
bool isIPv6(std::string_view text);

// A bypass entry: a host, "*." followed by a DNS name, an IP literal, a CIDR
// block ("10.0.0.0/8", "fd00::/8") or a short IPv4 prefix ("169.254/16").
bool isBypassEntry(std::string_view text);

// The parts of an http or https address, as our own parser reads it.
struct URLParts {
    std::string scheme;  // as written
    bool hasCredentials = false;
    std::string host;  // without the brackets of an IPv6 literal
    std::optional<int> port;
};

// Reads scheme "://" [userinfo "@"] host [":" port] [path] ["?" query]
// ["#" fragment]. Refuses blanks, control characters, characters outside
// RFC 3986, a malformed host or a port outside 1…65535; gives none then.
std::optional<URLParts> parseURL(std::string_view text);

}  // namespace ProxyHostGrammar
}  // namespace velto
