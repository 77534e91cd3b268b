#include "protocol/wire/AmbervaleMacApp.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json AmbervaleMacApp::toJSON() const {
    return JSONFieldWriter()
        .string("bundleID", bundleID)
        .string("name", name)
        .string("path", path)
        .boolean("isRunning", isRunning)
        .take();
}

AmbervaleMacApp AmbervaleMacApp::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleMacApp");
    return AmbervaleMacApp{in.string("bundleID"), in.string("name"), in.string("path"), in.boolean("isRunning")};
}

}  // namespace velto
