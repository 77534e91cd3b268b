#pragma once

#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// The SKILL.md text of a pack as served to a client.
struct AmbervaleSkillContent {
    std::string id;
    std::string name;
    std::string content;
    // True when the host cut `content` short.
    bool truncated = false;

    bool operator==(const AmbervaleSkillContent&) const = default;

    Json toJSON() const;
    static AmbervaleSkillContent fromJSON(const Json& json);
};

}  // namespace velto
