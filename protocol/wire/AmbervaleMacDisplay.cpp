#include "protocol/wire/AmbervaleMacDisplay.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json AmbervaleMacDisplay::toJSON() const {
    return JSONFieldWriter()
        .integer("displayID", displayID)
        .string("name", name)
        .integer("width", width)
        .integer("height", height)
        .boolean("isMain", isMain)
        .take();
}

AmbervaleMacDisplay AmbervaleMacDisplay::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleMacDisplay");
    return AmbervaleMacDisplay{in.integer("displayID"), in.string("name"), in.integer("width"),
                               in.integer("height"), in.boolean("isMain")};
}

}  // namespace velto
