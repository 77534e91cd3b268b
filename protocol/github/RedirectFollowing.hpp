#pragma once

#include <functional>
#include <optional>
#include <string>

#include "protocol/http/HTTPClient.hpp"
#include "protocol/http/HTTPURL.hpp"

namespace velto {

// The HTTP client follows no redirect; this follows up to maxRedirects of
// them itself, so that every hop is checked before anything is sent to it.
struct RedirectFollowing {
    static constexpr int maxRedirects = 5;

    // Why a hop from one address to the next may not be taken; none lets it go.
    using HopCheck = std::function<std::optional<std::string>(const HTTPURL& from, const HTTPURL& to)>;

    struct Outcome {
        // Status and headers of the last reply; its body went to the sink.
        HTTPResponse head;
        // The sink answered false and the transfer was abandoned there.
        bool stoppedBySink = false;
    };

    // Throws HTTPError for a failed transfer, a refused hop or too many hops.
    static Outcome perform(const HTTPClient& client, HTTPRequest request, const HTTPClient::BodySink& sink,
                           const HopCheck& check);
};

}  // namespace velto
