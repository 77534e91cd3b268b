#pragma once

#include <optional>
#include <string>

#include "MacAmbervaleKit/device/AmbervaleInputGeometry.hpp"
#include "protocol/wire/AmbervaleTouchEvent.hpp"

namespace velto {

// What the input port asks of the capture session that shows a simulator:
// which simulator it shows, how a viewer's normalised point maps onto that
// simulator's screen, and to apply what the port does not inject itself (a
// scroll, a hover). The stream engines provide it. Lives on the main actor.
class IInputSessionEngine {
public:
    virtual ~IInputSessionEngine() = default;

    virtual std::optional<std::string> preferredDeviceUDID() const = 0;
    virtual AmbervaleInputGeometry inputGeometry() const = 0;
    // Returns at once and never fails. `teammate` is the teammate whose
    // ticket armed the client (none: the owner's PIN), for whom whatever the
    // event starts (a simulator screenshot) runs.
    virtual void handleTouchEvent(const AmbervaleTouchEvent& event, const std::optional<std::string>& teammate) = 0;
};

}  // namespace velto
