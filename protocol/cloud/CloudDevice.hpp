#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/AmbervalePathInputs.hpp"
#include "protocol/wire/CloudDirectAddress.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// A registered host as the cloud's device directory lists it. An absent
// optional flag is a third state: it compares and hashes as absent and counts
// as "not true" below.
struct CloudDevice {
    std::string id;  // the cloud's device id; the device paths carry it
    std::string machineId;
    std::string displayName;
    std::string hostname;
    std::string appVersion;
    std::optional<std::string> lastSeenAt;
    bool online = false;
    bool accepting = false;
    std::optional<std::string> lastIp;
    std::string createdAt;
    std::optional<bool> relayConnected;
    std::optional<bool> directAvailable;
    std::optional<std::string> publicHost;
    std::optional<std::int64_t> publicSshPort;
    std::optional<std::int64_t> publicAgentPort;
    std::optional<std::int64_t> publicMediaPort;
    std::optional<std::vector<CloudDirectAddress>> directAddresses;
    std::optional<std::string> organizationId;
    std::optional<bool> teamShared;
    std::optional<bool> isolationEnabled;
    std::optional<std::string> isolationPolicy;

    bool operator==(const CloudDevice&) const = default;

    // The cloud says so, or a public host with three usable ports is published.
    bool hasDirectRoute() const;
    // Not accepting means unreachable, whatever "online" says.
    bool isReachable() const;
    // The planner's inputs; the relay is always offered as a path.
    AmbervalePathInputs pathInputs() const;

    Json toJSON() const;
    static CloudDevice fromJSON(const Json& json);
};

}  // namespace velto

template <>
struct std::hash<velto::CloudDevice> {
    std::size_t operator()(const velto::CloudDevice& device) const noexcept;
};
