#pragma once

#include <string>

#include "protocol/wire/JSONDate.hpp"

namespace velto {

// One client connected to this host right now.
struct AmbervaleClientPresence {
    std::string id;     // random UUID made at join, the handle for leave
    std::string kind;   // "ssh", "agent" or "media"
    std::string label;  // chosen by the caller, for people
    Date connectedAt;

    bool operator==(const AmbervaleClientPresence&) const = default;
};

}  // namespace velto
