#include "protocol/wire/AmbervaleMediaSessionInfo.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json AmbervaleMediaSessionInfo::toJSON() const {
    return JSONFieldWriter()
        .string("key", key)
        .string("kind", kind)
        .string("label", label)
        .string("udid", udid)
        .boolean("isDefault", isDefault)
        .integer("viewers", viewers)
        .integer("viewerLimit", viewerLimit)
        .take();
}

AmbervaleMediaSessionInfo AmbervaleMediaSessionInfo::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleMediaSessionInfo");
    return AmbervaleMediaSessionInfo{in.string("key"),          in.string("kind"),
                                     in.optionalString("label"), in.optionalString("udid"),
                                     in.boolean("isDefault"),   in.integer("viewers"),
                                     in.integer("viewerLimit")};
}

}  // namespace velto
