#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/http/HTTPClient.hpp"

namespace velto {

// The streamed exchange both model providers share: one POST, then either
// the reply's lines one by one as they arrive, or an error made of the
// status and the start of the body.
//
// Memory stays bounded whatever the server sends: a line, a round's text
// and one call's arguments stop at maximumAnswerBytes (real answers are far
// smaller), and an error body keeps its first maximumErrorBodyBytes.
class HostAgentModelStream {
public:
    static constexpr std::size_t maximumAnswerBytes = std::size_t{16} << 20;
    static constexpr std::size_t maximumErrorBodyBytes = std::size_t{64} << 10;

    // Answers false when reading should end (the rest is abandoned).
    using LineHandler = std::function<bool(std::string_view line)>;

    explicit HostAgentModelStream(std::shared_ptr<const HTTPClient> client,
                                  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120),
                                  std::chrono::milliseconds connectTimeout = std::chrono::seconds(30))
        : client_(std::move(client)), idleTimeout_(idleTimeout), connectTimeout_(connectTimeout) {}

    // Sends `request` (its time-outs are set here) and hands each line of a
    // 2xx reply to onLine. Any other status throws
    // Error("HostAgent", status, errorPrefix + " <status>: <body>"); a
    // transport failure or a stop request throws the client's HTTPError.
    void exchange(HTTPRequest request, std::string_view errorPrefix, const LineHandler& onLine) const;

    // Appends a piece of the answer, or throws Error("HostAgent", 4, …) when
    // `into` would outgrow maximumAnswerBytes; `what` names it in the error.
    static void appendBounded(std::string& into, std::string_view piece, std::string_view what);

private:
    std::shared_ptr<const HTTPClient> client_;
    std::chrono::milliseconds idleTimeout_;
    std::chrono::milliseconds connectTimeout_;
};

}  // namespace velto
