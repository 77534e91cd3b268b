#pragma once

#include <string>

#include "protocol/wire/JSONDate.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// A registered skill pack: a folder holding a SKILL.md text.
struct AmbervaleSkillPack {
    std::string id;
    std::string name;
    std::string path;
    std::string summary;
    bool agentEnabled = false;
    Date updatedAt;

    bool operator==(const AmbervaleSkillPack&) const = default;

    Json toJSON(JSONDateStyle style = JSONDateStyle::iso8601) const;
    static AmbervaleSkillPack fromJSON(const Json& json, JSONDateStyle style = JSONDateStyle::iso8601);
};

}  // namespace velto
