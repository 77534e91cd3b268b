#pragma once

#include <chrono>

namespace velto {

class AmbervaleAgentServer;

// "mac.apps.list", "mac.apps.launch", "mac.apps.focus", "mac.windows.list"
// and "mac.displays.list": the host's apps, windows and displays behind the
// agent port, through the server's MacAppsService. The desktop is read on
// worker threads; the main actor only reads the parameters and shapes the
// reply. A launched or focused app's first window becomes the default
// capture target.
class AmbervaleAgentMacMethods {
public:
    // How long a launched or focused app has to show its window.
    static constexpr std::chrono::seconds kLaunchWindowWait{6};
    static constexpr std::chrono::seconds kFocusWindowWait{2};

    // Routes the five methods on the server's dispatcher.
    static void route(AmbervaleAgentServer& server);
};

}  // namespace velto
