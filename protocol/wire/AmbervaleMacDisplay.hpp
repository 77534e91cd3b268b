#pragma once

#include <cstdint>
#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// One display; `displayID` is the number that "disp:" media target keys
// carry.
struct AmbervaleMacDisplay {
    std::int64_t displayID = 0;
    std::string name;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool isMain = false;

    bool operator==(const AmbervaleMacDisplay&) const = default;

    std::int64_t id() const { return displayID; }

    Json toJSON() const;
    static AmbervaleMacDisplay fromJSON(const Json& json);
};

}  // namespace velto
