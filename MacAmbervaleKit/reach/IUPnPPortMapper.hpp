#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velto {

// Opens service ports on the home router through UPnP IGD.
class IUPnPPortMapper {
public:
    struct Mapping {
        int port = 0;
        std::string name;  // "ssh", "agent", "media"

        bool operator==(const Mapping&) const = default;
    };
    struct Session {
        std::string publicIP;
        std::string gatewayName;
        std::vector<Mapping> mappings;
    };

    virtual ~IUPnPPortMapper() = default;

    // Removes the earlier mappings, then maps each port over TCP with equal
    // external and internal port. Throws velto::Error whose message the owner reads.
    virtual boost::asio::awaitable<Session> mapPorts(std::vector<Mapping> ports,
                                                     std::optional<std::string> localAddress) = 0;
    // Deletes every mapping made here; cannot fail.
    virtual boost::asio::awaitable<void> unmapAll() = 0;
};

}  // namespace velto
