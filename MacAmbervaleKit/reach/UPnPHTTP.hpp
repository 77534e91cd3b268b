#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "protocol/http/HTTPClient.hpp"

namespace velto {

// HTTP toward devices on the LAN, which any of them may answer: plain http
// only (a LAN device's word is no better over TLS), redirects never
// followed, bodies over 1 MiB refused, and every exchange over within its
// time-out whether or not the peer keeps trickling bytes.
class UPnPHTTP {
public:
    static constexpr std::size_t kBodyLimit = 1 << 20;

    // One exchange through the host's shared client. Throws HTTPError for a
    // transport failure, a time-out, an over-long body or a URL that is not http.
    static HTTPResponse send(HTTPRequest request, std::chrono::milliseconds timeout);

    // GETs every URL at once through one libcurl multi handle and returns the
    // replies that arrived whole, in the order they completed. Waits until
    // every transfer has ended or timed out.
    static std::vector<std::pair<std::string, HTTPResponse>> getAll(const std::vector<std::string>& urls,
                                                                    std::chrono::milliseconds timeout);
};

}  // namespace velto
