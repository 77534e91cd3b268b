#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto {

// The address of the cloud API. Only HTTPS is accepted, except plain HTTP to
// this machine's loopback names, which test set-ups use: a token must never
// travel in the clear over a network.
namespace CloudBaseURL {

// The built-in API origin.
inline constexpr const char* defaultURL = "https://api.velto.dev";

// The accepted form of a text, or none: blanks and line breaks trimmed, one
// trailing "/" removed; the scheme (any case) must be "https", or "http"
// when the host, lower-cased, is "127.0.0.1", "localhost" or "::1". The
// accepted text keeps its case.
std::optional<std::string> normalized(std::string_view text);

}  // namespace CloudBaseURL
}  // namespace velto
