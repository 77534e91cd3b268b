#pragma once

#include <span>

#include "MacAmbervaleKit/agent/AmbervaleAgentMethodEntry.hpp"

namespace velto {


// "usb.clientShares.list", "announce" and "end": the USB devices clients
// forward to this host's loopback. The env script is written on a worker.
class AmbervaleAgentUSBMethods {
public:
    // The three methods, over the context's share registry.
    static std::span<const AmbervaleAgentMethodEntry> methods();
};

}  // namespace velto
