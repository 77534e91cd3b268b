#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// A USB device a client shares with the host, reachable on 127.0.0.1:macPort.
// The share registry acts on kinds "usbmux", "adb" and "serial".
struct AmbervaleUSBClientShare {
    std::string id;
    std::string kind;
    std::string name;
    std::int64_t macPort = 0;
    std::optional<std::string> detail;
    std::optional<std::string> clientLabel;

    bool operator==(const AmbervaleUSBClientShare&) const = default;

    Json toJSON() const;
    static AmbervaleUSBClientShare fromJSON(const Json& json);
};

}  // namespace velto
