#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/wire/AmbervaleTouchEvent.hpp"

namespace velto {

// One input-channel frame as read: either an envelope ({"type":"input",
// "udid", "event":{...}}), a control request ("inputHello", "inputInfo",
// "inputPing"), or a flat event whose own keys stand at the top level. The
// pin and the ticket are credentials and never reach a log line.
struct AmbervaleInputFrame {
    std::string frameType;
    std::optional<std::string> udid;
    std::optional<std::int64_t> seq;
    std::optional<double> sentAt;  // client clock, milliseconds since 1970
    std::optional<std::string> pin;
    std::optional<std::string> ticket;
    std::optional<AmbervaleTouchEvent> event;
    bool isFlatEvent = false;

    bool operator==(const AmbervaleInputFrame&) const = default;

    // None when the payload is not a JSON object with a non-empty "type".
    static std::optional<AmbervaleInputFrame> decode(std::string_view payload);

    // The seq replies carry: the frame's, else its event's.
    std::optional<std::int64_t> replySeq() const;
};

}  // namespace velto
