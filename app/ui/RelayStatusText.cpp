#include "app/ui/RelayStatusText.hpp"

namespace velto {

std::string relayStatusText(bool cloudRelayConnected, bool cloudSignedIn, bool isRunning, bool cloudRelayEnabled) {
    // A link that is up wins over every setting: it is idle, waiting for a client.
    if (cloudRelayConnected) return "Standby";
    if (!cloudRelayEnabled) return "Off";
    if (!cloudSignedIn) return "Needs account";
    return isRunning ? "Connecting\u2026" : "On (idle)";
}

}  // namespace velto
