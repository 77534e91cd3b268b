#include "protocol/wire/AmbervaleInputRequest.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

std::optional<AmbervaleTouchEvent> AmbervaleInputRequest::resolvedEvent() const {
    if (!event) return std::nullopt;
    AmbervaleTouchEvent resolved = *event;
    if (!resolved.udid || resolved.udid->empty()) resolved.udid = udid;
    if (!resolved.seq) resolved.seq = seq;
    return resolved;
}

Json AmbervaleInputRequest::toJSON() const {
    JSONFieldWriter out;
    out.string("type", type).string("udid", udid).integer("seq", seq).number("sentAt", sentAt);
    if (event) out.value("event", event->toJSON());
    return out.string("pin", pin).string("ticket", ticket).take();
}

AmbervaleInputRequest AmbervaleInputRequest::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleInputRequest");
    AmbervaleInputRequest request;
    request.type = in.string("type");
    request.udid = in.optionalString("udid");
    request.seq = in.optionalInteger("seq");
    request.sentAt = in.optionalNumber("sentAt");
    request.event = in.optionalRecord("event", AmbervaleTouchEvent::fromJSON);
    request.pin = in.optionalString("pin");
    request.ticket = in.optionalString("ticket");
    return request;
}

}  // namespace velto
