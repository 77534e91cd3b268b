#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/IDesktopSession.hpp"

namespace velto {

// One window a capture could show, with the app it belongs to.
struct ShareableWindow {
    std::uint32_t windowID = 0;
    std::string title;
    // The owning app's desktop-file id; absent for a program without one.
    std::optional<std::string> bundleID;
    // The owning app's name: its WM_CLASS class.
    std::string applicationName;
    std::optional<pid_t> pid;
    bool onScreen = false;
    // Root-window pixels, top-left origin; one pixel is one point here.
    double x = 0, y = 0, width = 0, height = 0;
};

// What there is to capture on the desktop right now: its managed windows,
// front to back, and its monitors as displays.
struct ShareableContent {
    std::vector<ShareableWindow> windows;
    std::vector<DesktopMonitor> displays;

    // Reads the desktop afresh; blocks on the display server, so it runs on a
    // worker. A display that refuses this client fails with the capture
    // layer's refusal, so the caller sees a denied right rather than a
    // display that is merely out of reach.
    static ShareableContent read(IDesktopSession& desktop);

    // The primary monitor, else the first; absent without monitors.
    static std::optional<DesktopMonitor> mainDisplay(const std::vector<DesktopMonitor>& displays);
};

}  // namespace velto
