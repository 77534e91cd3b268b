#pragma once

#include <optional>
#include <string>

#include "protocol/http/HTTPRequest.hpp"

namespace velto {

// The reply to one HTTPRequest, redirects not followed.
struct HTTPResponse {
    long status = 0;
    // In the order received, names as the server wrote them.
    HTTPHeaders headers;
    // Empty when the body was streamed to a callback.
    std::string body;
    // Where a 3xx reply's Location points, resolved against the request URL.
    std::optional<std::string> redirectURL;

    // A 2xx status: the server carried the request out.
    static bool isSuccess(long status) { return status >= 200 && status <= 299; }
};

}  // namespace velto
