#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/wire/AmbervaleEndpoint.hpp"
#include "protocol/wire/AmbervalePathKind.hpp"
#include "protocol/wire/CloudDirectAddress.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// One address at which a client can reach this host directly, with the
// ports to use there. Its JSON form uses snake-case keys, like the cloud's.
struct AmbervaleDirectAddress {
    AmbervalePathKind kind = AmbervalePathKind::lan;
    std::string host;       // dotted IPv4
    std::string interface;  // empty for the public address learned from the gateway
    std::int64_t sshPort = 0;
    std::int64_t agentPort = 0;
    std::int64_t mediaPort = 0;
    std::string seenAt;  // ISO-8601 time the list was read

    bool operator==(const AmbervaleDirectAddress&) const = default;

    // "lan|192.168.1.20"
    std::string id() const;

    // "LAN · 192.168.1.20 · SSH 2222 · agent 27821 · media 27822"
    std::string label() const;
    // What the kind of path means, in one sentence for people.
    std::string explanation() const;
    // Host and the three ports on four lines, the text people copy.
    std::string detailText() const;
    bool hasAllPorts() const { return sshPort > 0 && agentPort > 0 && mediaPort > 0; }
    AmbervaleEndpoint endpoint() const;
    // The cloud's form: kind as text, no interface when it is empty.
    CloudDirectAddress cloudAddress() const;

    // All seven keys, "interface" also when empty.
    Json toJSON() const;
    static AmbervaleDirectAddress fromJSON(const Json& json);

    // The heartbeat's "direct_addresses": one object per address, in order,
    // with "interface" only when it is not empty.
    static std::vector<Json> heartbeatObjects(const std::vector<AmbervaleDirectAddress>& addresses);
};

}  // namespace velto
