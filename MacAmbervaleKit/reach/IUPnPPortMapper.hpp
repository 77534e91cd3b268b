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
    // One port to open, with the short name of its service ("ssh", "agent", "media").
    struct PortRequest {
        int port = 0;
        std::string name;
    };
    // One mapping on the router: TCP, external port equal to the internal one.
    struct Mapping {
        int externalPort = 0;
        int internalPort = 0;
        std::string description;  // "Velto-" + the service's name

        bool operator==(const Mapping&) const = default;
    };
    struct Session {
        std::string publicIP;
        std::string gatewayName;
        std::vector<Mapping> mappings;  // in request order

        bool operator==(const Session&) const = default;
    };

    virtual ~IUPnPPortMapper() = default;

    // Removes the earlier mappings, then maps each port over TCP with equal
    // external and internal port. Throws velto::Error whose message the owner reads.
    virtual boost::asio::awaitable<Session> mapPorts(std::vector<PortRequest> ports,
                                                     std::optional<std::string> localAddress) = 0;
    // Deletes every mapping made here; cannot fail.
    virtual boost::asio::awaitable<void> unmapAll() = 0;
    // The public address, gateway and mappings while ports are mapped; none otherwise.
    virtual std::optional<Session> currentSession() const = 0;
};

}  // namespace velto
