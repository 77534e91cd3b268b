#include "protocol/wire/AmbervaleInputDevice.hpp"

#include "protocol/wire/JSONFields.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {

bool AmbervaleInputDevice::isBooted() const { return UnicodeText::lowercased(state) == "booted"; }

Json AmbervaleInputDevice::toJSON() const {
    return JSONFieldWriter()
        .string("udid", udid)
        .string("name", name)
        .string("state", state)
        .string("runtime", runtime)
        .string("sessionKey", sessionKey)
        .integer("viewers", viewers)
        .boolean("hasSession", hasSession)
        .take();
}

AmbervaleInputDevice AmbervaleInputDevice::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleInputDevice");
    AmbervaleInputDevice device;
    device.udid = in.string("udid");
    device.name = in.string("name");
    device.state = in.string("state");
    device.runtime = in.optionalString("runtime");
    device.sessionKey = in.optionalString("sessionKey");
    device.viewers = in.integer("viewers");
    device.hasSession = in.boolean("hasSession");
    return device;
}

}  // namespace velto
