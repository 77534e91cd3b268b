#include "protocol/wire/AmbervaleMacWindow.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json AmbervaleMacWindow::toJSON() const {
    return JSONFieldWriter()
        .integer("windowID", windowID)
        .string("title", title)
        .string("ownerName", ownerName)
        .string("bundleID", bundleID)
        .integer("width", width)
        .integer("height", height)
        .take();
}

AmbervaleMacWindow AmbervaleMacWindow::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleMacWindow");
    return AmbervaleMacWindow{in.integer("windowID"), in.string("title"),  in.string("ownerName"),
                              in.optionalString("bundleID"), in.integer("width"), in.integer("height")};
}

}  // namespace velto
