#include "protocol/wire/AmbervaleStreamStatus.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json AmbervaleStreamStatus::toJSON() const {
    return JSONFieldWriter()
        .string("type", type)
        .string("tier", tier)
        .boolean("locked", locked)
        .integer("fps", fps)
        .integer("targetFPS", targetFPS)
        .integer("dropPercent", dropPercent)
        .integer("maxEdge", maxEdge)
        .string("targetKind", targetKind)
        .string("targetLabel", targetLabel)
        .integer("captureFPS", captureFPS)
        .integer("bytesPerSecond", bytesPerSecond)
        .integer("droppedFrames", droppedFrames)
        .string("codec", codec)
        .string("handshake", handshake)
        .string("sessionKey", sessionKey)
        .integer("keyframeWaitMs", keyframeWaitMs)
        .integer("droppedInputEvents", droppedInputEvents)
        .take();
}

AmbervaleStreamStatus AmbervaleStreamStatus::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleStreamStatus");
    return AmbervaleStreamStatus{in.string("type"),
                                 in.string("tier"),
                                 in.boolean("locked"),
                                 in.integer("fps"),
                                 in.integer("targetFPS"),
                                 in.integer("dropPercent"),
                                 in.integer("maxEdge"),
                                 in.string("targetKind"),
                                 in.optionalString("targetLabel"),
                                 in.optionalInteger("captureFPS"),
                                 in.optionalInteger("bytesPerSecond"),
                                 in.optionalInteger("droppedFrames"),
                                 in.optionalString("codec"),
                                 in.optionalString("handshake"),
                                 in.optionalString("sessionKey"),
                                 in.optionalInteger("keyframeWaitMs"),
                                 in.optionalInteger("droppedInputEvents")};
}

}  // namespace velto
