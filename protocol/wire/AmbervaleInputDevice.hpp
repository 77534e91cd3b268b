#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// A simulator device as the input channel lists it, joined with the capture
// session that shows it (if any).
struct AmbervaleInputDevice {
    std::string udid;
    std::string name;
    std::string state;  // as the simulator tools report it, e.g. "Booted"
    std::optional<std::string> runtime;
    std::optional<std::string> sessionKey;
    std::int64_t viewers = 0;
    bool hasSession = false;

    const std::string& id() const { return udid; }

    // Whether `state` says "Booted", in any letter case.
    bool isBooted() const;

    bool operator==(const AmbervaleInputDevice&) const = default;

    Json toJSON() const;
    static AmbervaleInputDevice fromJSON(const Json& json);
};

}  // namespace velto
