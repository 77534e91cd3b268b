#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// One direct address of a host as the cloud service lists it (snake-case
// keys). `kind` stays text: the planner maps it, so a kind this build does not
// know still decodes. `seenAt` is kept as sent, never parsed.
struct CloudDirectAddress {
    std::string kind;
    std::string host;
    std::optional<std::string> interface;
    std::optional<std::int64_t> sshPort;
    std::optional<std::int64_t> agentPort;
    std::optional<std::int64_t> mediaPort;
    std::optional<std::string> seenAt;

    bool operator==(const CloudDirectAddress&) const = default;

    Json toJSON() const;
    static CloudDirectAddress fromJSON(const Json& json);
};

}  // namespace velto

template <>
struct std::hash<velto::CloudDirectAddress> {
    std::size_t operator()(const velto::CloudDirectAddress& address) const noexcept;
};
