#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// One on-screen Mac window; `windowID` is the number that "win:" media
// target keys carry.
struct AmbervaleMacWindow {
    std::int64_t windowID = 0;
    std::string title;
    std::string ownerName;
    std::optional<std::string> bundleID;
    std::int64_t width = 0;
    std::int64_t height = 0;

    bool operator==(const AmbervaleMacWindow&) const = default;

    std::int64_t id() const { return windowID; }

    Json toJSON() const;
    static AmbervaleMacWindow fromJSON(const Json& json);
};

}  // namespace velto
