#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/wire/AmbervaleSimulatorInfo.hpp"

namespace velto {

// Which device an input event is for, and whether it can take the event.
namespace AmbervaleInputRouting {

// The device exists and is booted; values as the catalog lists them.
struct Ok {
    std::string udid;
    std::string name;
    bool operator==(const Ok&) const = default;
};
// No device has the (normalised) identifier asked for.
struct Unknown {
    std::string udid;
    bool operator==(const Unknown&) const = default;
};
// The device exists in another state.
struct NotBooted {
    std::string udid;
    std::string name;
    std::string state;
    bool operator==(const NotBooted&) const = default;
};
// The event names no device.
struct MissingUDID {
    bool operator==(const MissingUDID&) const = default;
};
using DeviceDecision = std::variant<Ok, Unknown, NotBooted, MissingUDID>;

// An event that names its own device, or one applied to the device of the
// viewer's own capture session.
struct DeviceTargeted {
    std::string udid;
    bool operator==(const DeviceTargeted&) const = default;
};
struct SessionLegacy {
    bool operator==(const SessionLegacy&) const = default;
};
using Route = std::variant<DeviceTargeted, SessionLegacy>;

// Trimmed of white space and line breaks and lower-cased; blank is none.
std::optional<std::string> normalizedUDID(const std::optional<std::string>& udid);

// The first device (in catalog order) whose normalised udid matches.
DeviceDecision decide(const std::optional<std::string>& udid, const std::vector<AmbervaleSimulatorInfo>& devices);

// The event's normalised udid when both name a device and they differ.
std::optional<std::string> foreignUDID(const std::optional<std::string>& eventUDID,
                                       const std::optional<std::string>& sessionUDID);

// The input channel's frame types that carry no event.
bool isControlFrameType(std::string_view type);

}  // namespace AmbervaleInputRouting
}  // namespace velto
