#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// One capture session as clients see it in session lists and in the input
// channel's capacity report.
struct AmbervaleMediaSessionInfo {
    std::string key;
    std::string kind;
    std::optional<std::string> label;
    std::optional<std::string> udid;
    bool isDefault = false;
    std::int64_t viewers = 0;
    std::int64_t viewerLimit = 0;

    bool operator==(const AmbervaleMediaSessionInfo&) const = default;

    // Entries of a session list are told apart by their key.
    const std::string& id() const { return key; }

    Json toJSON() const;
    static AmbervaleMediaSessionInfo fromJSON(const Json& json);
};

}  // namespace velto
