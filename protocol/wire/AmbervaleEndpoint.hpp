#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "protocol/wire/AmbervalePathKind.hpp"

namespace velto {

// One planned way to reach a host. A client-side value: it has no JSON form.
struct AmbervaleEndpoint {
    AmbervalePathKind kind = AmbervalePathKind::lan;
    std::string host;
    std::int64_t sshPort = 0;
    std::int64_t agentPort = 0;
    std::int64_t mediaPort = 0;
    std::string interface;  // empty when the source names none

    bool operator==(const AmbervaleEndpoint&) const = default;

    // "<kind>|<host>:<ssh port>"; endpoints that differ only in their agent
    // or media port or their interface share it.
    std::string id() const;
    // "<display name> <host>:<ssh port>", for people.
    std::string label() const;
    bool hasAllPorts() const { return sshPort > 0 && agentPort > 0 && mediaPort > 0; }
};

}  // namespace velto

template <>
struct std::hash<velto::AmbervaleEndpoint> {
    std::size_t operator()(const velto::AmbervaleEndpoint& endpoint) const noexcept;
};
