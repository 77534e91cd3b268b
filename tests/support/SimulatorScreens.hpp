#pragma once

#include <openssl/sha.h>

#include <array>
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

// A device's screen colour as 0xRRGGBB: the first three bytes of the SHA-256
// digest of its udid (the UTF-8 text as the table holds it). The simulator
// tool's stand-in paints the device's display with it and the fake simulator
// app its screen, so tests recognise a device's picture.
inline unsigned long simulatorDeviceColour(const std::string& udid) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(udid.data()), udid.size(), digest.data());
    return (static_cast<unsigned long>(digest[0]) << 16) | (static_cast<unsigned long>(digest[1]) << 8) | digest[2];
}

}  // namespace velto::test
