#pragma once

#include <string>

namespace velto {

// One address of one network interface as the system lists it.
struct AmbervaleInterfaceAddress {
    enum class Family { ipv4, ipv6 };

    std::string name;     // "eth0", "wlp2s0", "tailscale0"
    std::string address;  // numeric host text without any "%" scope
    Family family = Family::ipv4;
    bool isUp = false;
    bool isLoopback = false;

    bool operator==(const AmbervaleInterfaceAddress&) const = default;
};

}  // namespace velto
