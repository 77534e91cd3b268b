// SOAP replies from the gateway's control URL: any text through the readers
// of GetExternalIPAddress and AddPortMapping replies. Removing namespace
// prefixes never lengthens a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "MacAmbervaleKit/reach/UPnPPortMapper.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velto::UPnPPortMapper;
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    const std::string stripped = UPnPPortMapper::stripNamespacePrefixes(reply);
    if (stripped.size() > reply.size()) std::abort();
    const auto address = UPnPPortMapper::externalIPFromReply(reply);
    if (address && address->empty()) std::abort();
    if (const auto fault = UPnPPortMapper::faultText(reply)) {
        (void)UPnPPortMapper::isConflictFault(*fault);
        (void)UPnPPortMapper::retryFaultText(reply, *fault);
    }
    return 0;
}
