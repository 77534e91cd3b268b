#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace velto {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// One HTTP exchange to make. Headers go out in the order given and are the
// only ones besides what the protocol itself needs (Host, Content-Length).
struct HTTPRequest {
    std::string method = "GET";
    std::string url;
    HTTPHeaders headers;
    // Absent: no body. A POST without one still says "Content-Length: 0".
    std::optional<std::string> body;
    // The transfer fails when no byte moves for this long; a slow but steady
    // reply is never cut off.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
    // How long reaching the server (name lookup, TCP and TLS) may take.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    // A stop request aborts the transfer at once, wherever it is; perform
    // then throws HTTPError of kind cancelled.
    std::stop_token stop;
    // Longest body accepted; absent means no cap (streamed downloads).
    std::optional<std::size_t> replyLimit;
    // Made on a teammate's behalf: the transfer connects to no address of
    // this computer (ThisComputerAddress), whatever a name resolves to and
    // whenever it resolves, and reuses no connection to one. Refused, it
    // throws HTTPError of kind transport with the refusal's text.
    bool otherComputersOnly = false;
};

}  // namespace velto
