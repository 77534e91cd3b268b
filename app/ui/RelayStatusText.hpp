#pragma once

#include <string>

namespace velto {

// The one word that says what the cloud relay is doing, as the Connection
// and Account tabs show it.
std::string relayStatusText(bool cloudRelayConnected, bool cloudSignedIn, bool isRunning, bool cloudRelayEnabled);

}  // namespace velto
