#pragma once

#include <string>
#include <vector>

#include "protocol/wire/AmbervaleAutomationStep.hpp"
#include "protocol/wire/JSONDate.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// A named, saved list of steps, carried out in list order.
struct AmbervaleAutomation {
    std::string id;
    std::string name;
    std::vector<AmbervaleAutomationStep> steps;
    // Sub-second precision in memory; the JSON form keeps whole seconds.
    Date updatedAt;

    bool operator==(const AmbervaleAutomation&) const = default;

    Json toJSON(JSONDateStyle style = JSONDateStyle::iso8601) const;
    static AmbervaleAutomation fromJSON(const Json& json, JSONDateStyle style = JSONDateStyle::iso8601);
};

}  // namespace velto
