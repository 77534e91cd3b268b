#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velto {

// Why the desktop could not list what there is to capture.
struct ScreenCaptureFailure {
    std::string domain;  // "X11", ...
    std::int64_t code = 0;
    std::string description;

    bool operator==(const ScreenCaptureFailure&) const = default;
};

// What the host may do on the owner's desktop: capture the screen and inject
// input. On X11 there is no grant to ask for: capture works when the display
// can be opened, and input injection when the display offers the XTest
// extension. Calls are quick and may run on the main actor.
class IDesktopPermissions {
public:
    virtual ~IDesktopPermissions() = default;

    // Whether capture should work, without trying it: the display opens.
    virtual bool screenCapturePreflight() = 0;
    // Lists the desktop's top-level windows, the way a capture would start;
    // nothing when that worked, else why it did not.
    virtual std::optional<ScreenCaptureFailure> shareableContent() = 0;
    // Whether input can be injected.
    virtual bool accessibilityTrusted() = 0;
    // The same check, asking the desktop for the right where it has a way to
    // ask; X11 has none, so it only checks.
    virtual bool requestAccessibility() = 0;
};

}  // namespace velto
