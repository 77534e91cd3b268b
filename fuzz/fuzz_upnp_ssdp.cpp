// SSDP answers from any device on the LAN: any bytes through the location
// reader. A location it accepts must be a URL that reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "MacAmbervaleKit/reach/UPnPPortMapper.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view datagram(reinterpret_cast<const char*>(data), size);
    const auto location = velto::UPnPPortMapper::parseLocation(datagram);
    if (!location) return 0;
    const auto again = velto::HTTPURL::parse(*location);
    if (!again || again->text != *location) std::abort();
    return 0;
}
