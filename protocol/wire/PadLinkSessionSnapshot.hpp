#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// What the tablet link reports about the session it serves.
struct PadLinkSessionSnapshot {
    std::string hostName;
    std::string connectionKind;
    std::string connectionLabel;
    std::optional<std::string> folder;
    std::optional<std::string> gitBranch;
    std::int64_t gitDirtyCount = 0;
    std::string streamKind;
    std::optional<std::string> connectedPhone;
    std::optional<std::string> macMediaHost;
    std::optional<std::int64_t> macMediaPort;

    bool operator==(const PadLinkSessionSnapshot&) const = default;

    Json toJSON() const;
    static PadLinkSessionSnapshot fromJSON(const Json& json);
};

}  // namespace velto
