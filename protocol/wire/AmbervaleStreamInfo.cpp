#include "protocol/wire/AmbervaleStreamInfo.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json AmbervaleStreamInfo::toJSON() const {
    return JSONFieldWriter()
        .integer("mediaPort", mediaPort)
        .integer("width", width)
        .integer("height", height)
        .string("transport", transport)
        .string("sessionKey", sessionKey)
        .integer("sessionCount", sessionCount)
        .integer("sessionLimit", sessionLimit)
        .integer("inputPort", inputPort)
        .take();
}

AmbervaleStreamInfo AmbervaleStreamInfo::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleStreamInfo");
    return AmbervaleStreamInfo{in.integer("mediaPort"),
                               in.integer("width"),
                               in.integer("height"),
                               in.string("transport"),
                               in.optionalString("sessionKey"),
                               in.optionalInteger("sessionCount"),
                               in.optionalInteger("sessionLimit"),
                               in.optionalInteger("inputPort")};
}

}  // namespace velto
