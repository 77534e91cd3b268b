#include "protocol/wire/AmbervaleStreamRefusal.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json AmbervaleStreamRefusal::toJSON() const {
    return JSONFieldWriter()
        .string("type", type)
        .string("code", code)
        .string("message", message)
        .integer("limit", limit)
        .integer("active", active)
        .take();
}

AmbervaleStreamRefusal AmbervaleStreamRefusal::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleStreamRefusal");
    return AmbervaleStreamRefusal{in.string("type"), in.string("code"), in.string("message"),
                                  in.optionalInteger("limit"), in.optionalInteger("active")};
}

}  // namespace velto
