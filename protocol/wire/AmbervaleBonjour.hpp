#pragma once

#include <cstdint>

namespace velto {

// Service constants shared by the advertiser, the servers and the clients.
struct AmbervaleBonjour {
    static constexpr const char* serviceType = "_velto-ambervale._tcp";
    static constexpr const char* domain = "local.";
    static constexpr std::uint16_t defaultSSHPort = 2222;
    static constexpr std::uint16_t defaultAgentPort = 27821;
    static constexpr std::uint16_t defaultMediaPort = 27822;
    static constexpr std::uint16_t defaultMediaHTTPPort = 27823;  // loopback media HTTP bridge
    static constexpr std::uint16_t defaultInputPort = 27824;
    // Login name of the pairing login while team isolation is off.
    static constexpr const char* sshUser = "velto";
};

}  // namespace velto
