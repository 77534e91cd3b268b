#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

// A relay WebSocket address taken apart for the connection: ws or wss, the
// host (without IPv6 brackets), the port and the request target (path and
// query). These addresses carry the access token in their query, so nothing
// here is ever written to a log.
struct RelayURL {
    bool secure = false;
    std::string host;
    std::uint16_t port = 0;
    std::string target = "/";

    // None for anything but an absolute ws:// or wss:// address with a host,
    // an optional decimal port from 1 to 65535, and no user part or fragment.
    static std::optional<RelayURL> parse(std::string_view text);
};

}  // namespace velto
