#pragma once

#include <stop_token>
#include <string>

#include "MacAmbervaleKit/device/AmbervaleInputGeometry.hpp"
#include "protocol/wire/AmbervaleTouchEvent.hpp"

namespace velto {

class SimulatorIndigoHID;

// Applies one input event to one simulator through its HID layer. Runs on
// the caller's thread and blocks for the event's own timing.
namespace AmbervaleInputInjector {

struct Outcome {
    bool applied = false;
    std::string path;  // "indigo-hid", "hid-unavailable" or "unsupported"

    bool operator==(const Outcome&) const = default;
};

inline constexpr std::int32_t kSwipeDurationMs = 280;

// The udid is handed to the HID layer as given; the event's own udid is not
// read.
// A stop request ends typed text before its next character.
Outcome inject(SimulatorIndigoHID& hid, const AmbervaleTouchEvent& event, const std::string& udid,
               const AmbervaleInputGeometry& geometry, std::stop_token stop = {});

// Makes the device's HID client ahead of its first event.
bool prepare(SimulatorIndigoHID& hid, const std::string& udid);

}  // namespace AmbervaleInputInjector
}  // namespace velto
