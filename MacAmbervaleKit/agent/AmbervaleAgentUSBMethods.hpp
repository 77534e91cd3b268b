#pragma once

#include <functional>

namespace velto {

class AmbervaleAgentServer;
class ClientUSBShares;

// "usb.clientShares.list", "announce" and "end": the USB devices clients
// forward to this host's loopback. The env script is written on a worker.
class AmbervaleAgentUSBMethods {
public:
    // The registry, found when a method first needs it.
    using SharesSource = std::function<ClientUSBShares&()>;

    static void route(AmbervaleAgentServer& server, SharesSource shares);
};

}  // namespace velto
