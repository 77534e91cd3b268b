#pragma once

#include <memory>

namespace velto {

class AmbervaleAgentServer;
class IDesktopSession;

// "mac.apps.list", "mac.apps.launch", "mac.apps.focus", "mac.windows.list"
// and "mac.displays.list": the host's apps, windows and displays behind the
// agent port. The desktop is read on worker threads; the main actor only
// reads the parameters and shapes the reply.
class AmbervaleAgentMacMethods {
public:
    // Routes the five methods on the server's dispatcher; without a session
    // they use the X display named by $DISPLAY.
    static void route(AmbervaleAgentServer& server, std::shared_ptr<IDesktopSession> session = nullptr);
};

}  // namespace velto
