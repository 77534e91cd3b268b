#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/wire/AmbervaleTouchEvent.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// A client's request on the input channel. `type` is one of the raw texts of
// AmbervaleInputChannel::Request; `pin` and `ticket` are credentials and must
// never reach a log line.
struct AmbervaleInputRequest {
    std::string type;
    std::optional<std::string> udid;
    std::optional<std::int64_t> seq;
    std::optional<double> sentAt;  // client clock, milliseconds since 1970
    std::optional<AmbervaleTouchEvent> event;
    std::optional<std::string> pin;
    std::optional<std::string> ticket;

    // The event to apply, with the request's device and sequence number filled
    // in where the event names none of its own; nothing without an event.
    std::optional<AmbervaleTouchEvent> resolvedEvent() const;

    bool operator==(const AmbervaleInputRequest&) const = default;

    Json toJSON() const;
    static AmbervaleInputRequest fromJSON(const Json& json);
};

}  // namespace velto
