#include "MacAmbervaleKit/reach/UnavailableUPnPPortMapper.hpp"

#include "protocol/wire/Error.hpp"

namespace velto {

boost::asio::awaitable<IUPnPPortMapper::Session> UnavailableUPnPPortMapper::mapPorts(std::vector<Mapping>,
                                                                                     std::optional<std::string>) {
    throw Error("UPnP", 1, "UPnP error: port mapping is not available on this host");
    co_return Session{};
}

boost::asio::awaitable<void> UnavailableUPnPPortMapper::unmapAll() { co_return; }

}  // namespace velto
