#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "MacAmbervaleKit/device/AmbervaleInputGeometry.hpp"
#include "MacAmbervaleKit/media/AutomationEngine.hpp"
#include "protocol/wire/AmbervaleStreamTarget.hpp"

namespace velto {

// What the agent server and the device side ask of one capture session's
// engine. Lives on the main actor. What automations use of it, switching
// the target and applying input the input channel does not inject itself
// (a scroll, a hover), is its AutomationEngine side.
class IMediaStreamEngine : public AutomationEngine {
public:
    // The engine's target with its defaults filled in: a simulator target
    // carries the preferred device (label "Simulator" without one), window
    // and display targets a "Window <id>" / "Display <id>" label.
    virtual AmbervaleStreamTarget currentTarget() const = 0;
    // Makes that simulator the one the engine shows; a window or display
    // target keeps the engine and only the preference is remembered.
    virtual void focusDevice(const std::string& name, const std::optional<std::string>& udid) = 0;
    // Forgets the preferred simulator and points back at the default one.
    virtual void resetTarget() = 0;
    virtual std::optional<std::string> preferredDeviceUDID() const = 0;

    // The size of the frames the engine sends now; 0 before the first one.
    virtual std::int64_t frameWidth() const = 0;
    virtual std::int64_t frameHeight() const = 0;

    // How a viewer's normalised point maps onto the simulator's screen.
    virtual AmbervaleInputGeometry inputGeometry() const = 0;
};

}  // namespace velto
