#include "protocol/wire/AmbervaleSkillPack.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json AmbervaleSkillPack::toJSON(JSONDateStyle style) const {
    return JSONFieldWriter()
        .string("id", id)
        .string("name", name)
        .string("path", path)
        .string("summary", summary)
        .boolean("agentEnabled", agentEnabled)
        .date("updatedAt", updatedAt, style)
        .take();
}

AmbervaleSkillPack AmbervaleSkillPack::fromJSON(const Json& json, JSONDateStyle style) {
    JSONFieldReader in(json, "AmbervaleSkillPack");
    return AmbervaleSkillPack{in.string("id"),      in.string("name"),          in.string("path"),
                              in.string("summary"), in.boolean("agentEnabled"), in.date("updatedAt", style)};
}

}  // namespace velto
