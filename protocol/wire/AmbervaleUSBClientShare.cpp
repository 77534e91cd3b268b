#include "protocol/wire/AmbervaleUSBClientShare.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json AmbervaleUSBClientShare::toJSON() const {
    return JSONFieldWriter()
        .string("id", id)
        .string("kind", kind)
        .string("name", name)
        .integer("macPort", macPort)
        .string("detail", detail)
        .string("clientLabel", clientLabel)
        .take();
}

AmbervaleUSBClientShare AmbervaleUSBClientShare::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleUSBClientShare");
    return AmbervaleUSBClientShare{in.string("id"),          in.string("kind"),
                                   in.string("name"),        in.integer("macPort"),
                                   in.optionalString("detail"), in.optionalString("clientLabel")};
}

}  // namespace velto
