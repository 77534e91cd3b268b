#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// What one capture session shows: a simulator, a Mac window or a display.
// `kind` stays free text on decoding so a newer peer's kind still decodes;
// such a target simply has no media target key.
struct AmbervaleStreamTarget {
    static constexpr std::string_view kSimulator = "simulator";
    static constexpr std::string_view kWindow = "window";
    static constexpr std::string_view kDisplay = "display";

    std::string kind;
    std::optional<std::int64_t> windowID;
    std::optional<std::int64_t> displayID;
    std::optional<std::string> bundleID;
    std::optional<std::string> udid;
    std::optional<std::string> label;
    std::optional<std::string> targetKey;

    bool operator==(const AmbervaleStreamTarget&) const = default;

    // None of these sets `targetKey`: the key is derived, not carried.
    static AmbervaleStreamTarget simulator(std::optional<std::string> udid,
                                           std::optional<std::string> label = std::nullopt);
    static AmbervaleStreamTarget window(std::int64_t windowID, std::optional<std::string> bundleID = std::nullopt,
                                        std::optional<std::string> label = std::nullopt);
    static AmbervaleStreamTarget display(std::int64_t displayID, std::optional<std::string> label = std::nullopt);

    Json toJSON() const;
    static AmbervaleStreamTarget fromJSON(const Json& json);
};

}  // namespace velto
