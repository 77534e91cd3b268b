#pragma once

#include "MacAmbervaleKit/reach/IUPnPPortMapper.hpp"

namespace velto {

// Port mapping for a host that cannot talk to a router yet: it maps
// nothing, says so, and has nothing to remove.
class UnavailableUPnPPortMapper final : public IUPnPPortMapper {
public:
    boost::asio::awaitable<Session> mapPorts(std::vector<Mapping> ports,
                                             std::optional<std::string> localAddress) override;
    boost::asio::awaitable<void> unmapAll() override;
};

}  // namespace velto
