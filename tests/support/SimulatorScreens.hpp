#pragma once

#include <optional>
#include <string>
#include <utility>

namespace velto::test {

// Main-screen sizes in pixels of the device types the simulator stand-ins
// know, as the real devices have them. The simulator tool's stand-in reports
// them through `simctl getenv`, and the fake simulator app draws each
// device's screen with that shape.
inline std::optional<std::pair<int, int>> simulatorMainScreen(const std::string& deviceName) {
    if (deviceName == "iPhone 15 Pro" || deviceName == "iPhone 15") return std::pair{1179, 2556};
    if (deviceName == "iPhone SE") return std::pair{750, 1334};
    if (deviceName == "iPad Air") return std::pair{1640, 2360};
    return std::nullopt;
}

}  // namespace velto::test
