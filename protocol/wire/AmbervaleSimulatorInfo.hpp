#pragma once

#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// One simulator device as the simulator tools list it; `state` is their
// text (a booted device has "Booted").
struct AmbervaleSimulatorInfo {
    std::string udid;
    std::string name;
    std::string state;
    std::string runtime;

    bool operator==(const AmbervaleSimulatorInfo&) const = default;

    const std::string& id() const { return udid; }

    Json toJSON() const;
    static AmbervaleSimulatorInfo fromJSON(const Json& json);
};

}  // namespace velto
