#include "protocol/wire/AmbervaleSkillContent.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json AmbervaleSkillContent::toJSON() const {
    return JSONFieldWriter()
        .string("id", id)
        .string("name", name)
        .string("content", content)
        .boolean("truncated", truncated)
        .take();
}

AmbervaleSkillContent AmbervaleSkillContent::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleSkillContent");
    return AmbervaleSkillContent{in.string("id"), in.string("name"), in.string("content"), in.boolean("truncated")};
}

}  // namespace velto
