#pragma once

#include <cstdint>
#include <string>

#include "protocol/wire/Error.hpp"

// The errors an X11 capture fails with, domain "X11". Codes 1 and 2 are the
// ones every X client of the host uses for a missing or unreachable display.
namespace velto::X11CaptureError {

enum Code : std::int64_t {
    noDisplay = 1,
    cannotOpen = 2,
    notAuthorized = 4,
    targetGone = 5,
    unsupportedDisplay = 6,
    serverLost = 7,
};

inline Error unsupported(const std::string& message) { return Error("X11", unsupportedDisplay, message); }

// Worded so that the Screen Recording check reads it as a denied right: on
// X11 the server's access control is what stands in for that permission.
inline Error refused(const std::string& reason) {
    return Error("X11", notAuthorized,
                 "screen capture not authorized: the X display refused the connection (" + reason + ")");
}

// The same, naming the display that refused.
inline Error refused(const std::string& display, const std::string& reason) {
    return Error("X11", notAuthorized,
                 "screen capture not authorized: the X display " + display + " refused the connection (" + reason + ")");
}

inline Error windowGone(std::uint64_t window) {
    return Error("X11", targetGone, "window " + std::to_string(window) + " was closed");
}

inline Error displayGone(std::uint64_t display) {
    return Error("X11", targetGone, "display " + std::to_string(display) + " not found");
}

inline Error lost(const std::string& displayName) {
    return Error("X11", serverLost, "the connection to X display " + displayName + " was lost");
}

}  // namespace velto::X11CaptureError
