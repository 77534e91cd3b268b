#include "protocol/wire/AmbervaleListeningPort.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json AmbervaleListeningPort::toJSON() const {
    return JSONFieldWriter()
        .integer("port", port)
        .string("process", process)
        .string("command", command)
        .integer("pid", pid)
        .take();
}

AmbervaleListeningPort AmbervaleListeningPort::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleListeningPort");
    return AmbervaleListeningPort{in.integer("port"), in.optionalString("process"), in.optionalString("command"),
                                  in.optionalInteger("pid")};
}

}  // namespace velto
