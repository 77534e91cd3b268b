#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// The reply to a hello that armed the connection; a refused hello is answered
// with an AmbervaleInputError instead.
struct AmbervaleInputHello {
    std::string type = "inputHello";
    bool ok = false;
    bool armed = false;
    std::int64_t inputPort = 0;
    std::string credential;  // "ticket" or "pin": what armed the connection, never its value
    std::optional<std::string> message;

    bool operator==(const AmbervaleInputHello&) const = default;

    Json toJSON() const;
    static AmbervaleInputHello fromJSON(const Json& json);
};

}  // namespace velto
