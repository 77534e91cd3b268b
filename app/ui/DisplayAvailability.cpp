#include "app/ui/DisplayAvailability.hpp"

#include <X11/Xlib.h>

#include <cstdlib>

#include "platform/X11SetupRefusal.hpp"

namespace velto {

std::optional<std::string> displayUnavailableReason() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return "DISPLAY is not set";
    // Qt would end the process on a display it cannot open; ask first.
    if (Display* display = XOpenDisplay(name)) {
        XCloseDisplay(display);
        return std::nullopt;
    }
    if (auto refusal = x11SetupRefusal(name)) return "display " + std::string(name) + " refused the connection: " + *refusal;
    return "cannot open display " + std::string(name);
}

}  // namespace velto
