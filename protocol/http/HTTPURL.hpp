#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto {

// An absolute URL as the HTTP client will read it. Parsing goes through
// libcurl's own URL parser, so a check made on `host` is a check of the host
// the transfer really connects to; a rule written against a hand-made parser
// could be fooled by text that the two read differently.
struct HTTPURL {
    std::string scheme;  // lower-cased
    std::string host;    // lower-cased, without the brackets of an IPv6 literal
    std::string port;    // the scheme's default when none is written
    std::string text;    // the whole URL as libcurl writes it

    bool sameOrigin(const HTTPURL& other) const {
        return scheme == other.scheme && host == other.host && port == other.port;
    }

    // Refuses text without "scheme://" followed by a host, and everything
    // libcurl refuses (blanks, a bad port, an unclosed bracket). Schemes that
    // libcurl does not speak still parse, so callers can name them in errors.
    static std::optional<HTTPURL> parse(std::string_view text);

    // "127.0.0.1", "localhost" or "::1": the names of this machine that plain
    // HTTP may be used with.
    bool isLoopbackHost() const;

    // This URL with another scheme and path and no query or fragment; the
    // user, host and port stay. None when libcurl refuses the parts.
    std::optional<std::string> rebuilt(const std::string& scheme, const std::string& path) const;
    // This URL with `component` added to its path, exactly one "/" between
    // them; query and fragment stay.
    std::optional<HTTPURL> appendingPathComponent(std::string_view component) const;
    // A reference (absolute, or relative like a link in a page) made
    // absolute against this URL.
    std::optional<HTTPURL> resolve(std::string_view reference) const;
};

// A text as one URL query value or path segment: every byte but A-Z, a-z,
// 0-9, "-", ".", "_" and "~" percent-encoded, so no value can end its item
// or segment or start another.
std::string urlQueryValue(std::string_view text);

}  // namespace velto
