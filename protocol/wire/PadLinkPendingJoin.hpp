#pragma once

#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// A device that asked to join over the tablet link and waits for approval.
struct PadLinkPendingJoin {
    std::string deviceID;
    std::string clientName;

    const std::string& id() const { return deviceID; }

    bool operator==(const PadLinkPendingJoin&) const = default;

    Json toJSON() const;
    static PadLinkPendingJoin fromJSON(const Json& json);
};

}  // namespace velto
