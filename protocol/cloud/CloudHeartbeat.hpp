#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// What one presence heartbeat reports; every member is sent, empty or not.
struct CloudHeartbeat {
    bool online = false;
    bool accepting = false;
    std::string appVersion;
    std::string hostname;
    std::string displayName;
    std::string publicHost;  // empty without a public address
    std::int64_t publicSSHPort = 0;
    std::int64_t publicAgentPort = 0;
    std::int64_t publicMediaPort = 0;
    std::vector<Json> directAddresses;  // one object per reachable address, in order
};

}  // namespace velto
