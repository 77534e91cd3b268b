#include "protocol/wire/AmbervaleInputAck.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

AmbervaleInputAck AmbervaleInputAck::measured(std::optional<std::int64_t> seq, std::string udid, bool applied,
                                              double receivedAt, double appliedAt, std::optional<double> sentAt,
                                              std::optional<std::string> sessionKey, std::string path,
                                              std::int64_t appliedTotal) {
    std::optional<double> endToEnd;
    if (sentAt) endToEnd = appliedAt - *sentAt;
    return AmbervaleInputAck{"inputAck", seq,    std::move(udid),       applied,          receivedAt,
                             appliedAt,  appliedAt - receivedAt, sentAt, endToEnd, std::move(sessionKey),
                             std::move(path), appliedTotal};
}

Json AmbervaleInputAck::toJSON() const {
    return JSONFieldWriter()
        .string("type", type)
        .integer("seq", seq)
        .string("udid", udid)
        .boolean("applied", applied)
        .number("receivedAt", receivedAt)
        .number("appliedAt", appliedAt)
        .number("latencyMs", latencyMs)
        .number("sentAt", sentAt)
        .number("endToEndMs", endToEndMs)
        .string("sessionKey", sessionKey)
        .string("path", path)
        .integer("appliedTotal", appliedTotal)
        .take();
}

AmbervaleInputAck AmbervaleInputAck::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleInputAck");
    AmbervaleInputAck ack;
    ack.type = in.string("type");
    ack.seq = in.optionalInteger("seq");
    ack.udid = in.string("udid");
    ack.applied = in.boolean("applied");
    ack.receivedAt = in.number("receivedAt");
    ack.appliedAt = in.number("appliedAt");
    ack.latencyMs = in.number("latencyMs");
    ack.sentAt = in.optionalNumber("sentAt");
    ack.endToEndMs = in.optionalNumber("endToEndMs");
    ack.sessionKey = in.optionalString("sessionKey");
    ack.path = in.string("path");
    ack.appliedTotal = in.integer("appliedTotal");
    return ack;
}

}  // namespace velto
