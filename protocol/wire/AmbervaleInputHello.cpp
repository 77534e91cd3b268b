#include "protocol/wire/AmbervaleInputHello.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json AmbervaleInputHello::toJSON() const {
    return JSONFieldWriter()
        .string("type", type)
        .boolean("ok", ok)
        .boolean("armed", armed)
        .integer("inputPort", inputPort)
        .string("credential", credential)
        .string("message", message)
        .take();
}

AmbervaleInputHello AmbervaleInputHello::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleInputHello");
    AmbervaleInputHello hello;
    hello.type = in.string("type");
    hello.ok = in.boolean("ok");
    hello.armed = in.boolean("armed");
    hello.inputPort = in.integer("inputPort");
    hello.credential = in.string("credential");
    hello.message = in.optionalString("message");
    return hello;
}

}  // namespace velto
