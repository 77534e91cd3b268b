#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/AmbervaleEndpoint.hpp"
#include "protocol/wire/CloudDirectAddress.hpp"

namespace velto {

// What a client knows about one host, the input of path planning. A
// client-side value: it has no JSON form.
struct AmbervalePathInputs {
    std::vector<CloudDirectAddress> directAddresses;  // in the order received
    std::optional<std::string> publicHost;
    std::optional<std::int64_t> publicSSHPort;
    std::optional<std::int64_t> publicAgentPort;
    std::optional<std::int64_t> publicMediaPort;
    std::optional<AmbervaleEndpoint> bonjour;  // found on the local network
    bool relayAvailable = false;

    bool operator==(const AmbervalePathInputs&) const = default;
};

}  // namespace velto
