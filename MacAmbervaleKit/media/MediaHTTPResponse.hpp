#pragma once

#include <map>
#include <optional>
#include <string>

namespace velto {

// One answer of the loopback media HTTP bridge. Every answer but the event
// stream ends its connection, so the head always says so and carries the
// body's length. Header lines go out in ascending byte order of their names
// ("Access-Control-Allow-Origin" before "Cache-Control", "Vary" before
// "X-Accel-Buffering"): pages and tests rely on that exact layout.
struct MediaHTTPResponse {
    using Headers = std::map<std::string, std::string>;

    int status = 200;
    std::string reason = "OK";
    Headers headers;
    std::string body;
    std::optional<std::string> contentType;

    // A text/plain answer with the reason phrase of its status.
    static MediaHTTPResponse text(int status, std::string body, Headers headers = {});

    // Head and body as one message: "Content-Type" (when given),
    // "Content-Length" and "Connection: close" replace same-named headers.
    std::string bytes() const;

    // The reason phrase the bridge uses for a status ("OK", "Bad Request", ...).
    static std::string reasonPhrase(int status);
    // The status line, one line per header in the map's order, and the
    // empty line.
    static std::string head(int status, const std::string& reason, const Headers& headers);
};

// "Vary: Origin", plus "Access-Control-Allow-Origin" echoing the origin as
// received when there is one.
MediaHTTPResponse::Headers corsHeaders(const std::optional<std::string>& origin);

}  // namespace velto
