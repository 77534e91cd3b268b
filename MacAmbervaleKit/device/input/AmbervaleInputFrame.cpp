#include "MacAmbervaleKit/device/input/AmbervaleInputFrame.hpp"

#include <cmath>

#include "protocol/wire/AmbervaleInputChannel.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {
namespace {

std::optional<std::string> stringMember(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<double> numberMember(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number()) return std::nullopt;
    return found->get<double>();
}

// Integral numbers as they are, others truncated toward zero; a number
// outside the 64-bit range counts as absent.
std::optional<std::int64_t> seqMember(const Json& object) {
    const auto found = object.find("seq");
    if (found == object.end() || !found->is_number()) return std::nullopt;
    if (found->is_number_integer()) {
        if (found->is_number_unsigned() && found->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            return std::nullopt;
        }
        return found->get<std::int64_t>();
    }
    const double value = std::trunc(found->get<double>());
    if (!std::isfinite(value) || value < -9.2233720368547758e18 || value >= 9.2233720368547758e18) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// The event's seq follows the frame's number rules rather than the record's
// stricter integer rule, so a seq of 7.9 or "7" does not cost the event.
std::optional<AmbervaleTouchEvent> eventOf(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    Json fields = json;
    fields.erase("seq");
    try {
        AmbervaleTouchEvent event = AmbervaleTouchEvent::fromJSON(fields);
        event.seq = seqMember(json);
        return event;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<AmbervaleInputFrame> AmbervaleInputFrame::decode(std::string_view payload) {
    Json object;
    try {
        object = parseJSON(payload);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!object.is_object() || object.empty()) return std::nullopt;
    auto type = stringMember(object, "type");
    if (!type || type->empty()) return std::nullopt;

    AmbervaleInputFrame frame;
    frame.frameType = *type;
    frame.udid = stringMember(object, "udid");
    frame.seq = seqMember(object);
    frame.sentAt = numberMember(object, "sentAt");
    frame.pin = stringMember(object, "pin");
    frame.ticket = stringMember(object, "ticket");
    const auto request = AmbervaleInputChannel::parseRequest(*type);
    if (request == AmbervaleInputChannel::Request::input) {
        if (const auto event = object.find("event"); event != object.end()) frame.event = eventOf(*event);
    } else if (!request) {
        if ((frame.event = eventOf(object))) {
            if (frame.event->udid) frame.udid = frame.event->udid;
            if (frame.event->seq) frame.seq = frame.event->seq;
            frame.isFlatEvent = true;
        }
    }
    return frame;
}

std::optional<std::int64_t> AmbervaleInputFrame::replySeq() const {
    if (seq) return seq;
    return event ? event->seq : std::nullopt;
}

}  // namespace velto
