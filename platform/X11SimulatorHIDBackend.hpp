#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ISimulatorHIDBackend.hpp"

namespace velto {

// Simulator HID on this host: every booted simulator has an X display of its
// own (the simulator tool names it as the device's DISPLAY), and events are
// injected there with XTest. A display equal to the host's own $DISPLAY is
// refused, so nothing a client sends can reach the owner's desktop.
//
// There is no digitizer: touches take the pointer path (button 1). Hardware
// buttons and keyboard usages become key events of the keysyms they stand
// for on that display. A "wait" is one X round trip.
class X11SimulatorHIDBackend final : public ISimulatorHIDBackend {
public:
    // environment: the simulator tool's environment (PATH, ...); none means
    // this process's.
    explicit X11SimulatorHIDBackend(std::optional<std::map<std::string, std::string>> environment = std::nullopt);

    Capabilities load() override;
    ClientResult makeClient(const std::string& udid) override;

    // The keysym a keyboard-page usage stands for on a US layout, unshifted
    // ("a", "1", "Return", "Shift_L", ...); none for usages without one.
    static std::optional<std::string> keysymNameForUsage(std::uint32_t usage);
    // The keysym a simulator button code is pressed as.
    static std::optional<std::string> keysymNameForButton(std::uint32_t code);
    // The pixel a normalised coordinate lands on in a span of `size` pixels.
    static int pixelFor(double normalised, int size);

    // Sets `display` to the display a booted device names; else answers why
    // there is none.
    std::optional<SimulatorHIDClientError> deviceDisplay(const std::string& udid, std::string& display) const;

private:
    class Client;

    std::string runTool(const std::vector<std::string>& arguments, bool& ok) const;
    std::string searchPath() const;

    std::optional<std::map<std::string, std::string>> environment_;
};

}  // namespace velto
