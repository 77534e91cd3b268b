// Device descriptions served by whatever answered discovery: any text read
// as the description of http://192.168.1.1:5000/rootDesc.xml. A gateway it
// yields must have a plain http control URL on that same host and one of
// the service types the mapper sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "MacAmbervaleKit/reach/UPnPPortMapper.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velto::UPnPPortMapper;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    static const auto location = *velto::HTTPURL::parse("http://192.168.1.1:5000/rootDesc.xml");
    try {
        const auto gateway = UPnPPortMapper::gatewayFromDescription(body, location);
        const auto control = velto::HTTPURL::parse(gateway.controlURL);
        const auto& types = UPnPPortMapper::wanServicePreference();
        const bool known = std::find(types.begin(), types.end(), gateway.serviceType) != types.end();
        if (!control || control->scheme != "http" || control->host != location.host || !known) std::abort();
    } catch (const UPnPPortMapper::MapperError&) {
    }
    return 0;
}
