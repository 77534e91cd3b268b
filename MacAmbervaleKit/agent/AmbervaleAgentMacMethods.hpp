#pragma once

#include <span>

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include "MacAmbervaleKit/agent/AmbervaleAgentMethodEntry.hpp"
#include "MacAmbervaleKit/core/Clock.hpp"
#include "protocol/wire/AmbervaleMacWindow.hpp"

namespace velto {


// "mac.apps.list", "mac.apps.launch", "mac.apps.focus", "mac.windows.list"
// and "mac.displays.list": the host's apps, windows and displays behind the
// agent port, through the context's MacAppsService. The desktop is read on
// worker threads; the main actor only reads the parameters and shapes the
// reply. A launched or focused app's first window becomes the default
// capture target.
class AmbervaleAgentMacMethods {
public:
    // How long a launched or focused app has to show its window.
    static constexpr std::chrono::seconds kLaunchWindowWait{6};
    static constexpr std::chrono::seconds kFocusWindowWait{2};

    // The five methods, for the dispatcher's table.
    static std::span<const AmbervaleAgentMethodEntry> methods();

    // Looks for the app's first window now and every 400 ms, by the
    // context's clock, until `timeout` has passed; the desktop is read on a
    // worker.
    static boost::asio::awaitable<std::optional<AmbervaleMacWindow>> pollAppWindow(
        AmbervaleAgentMethodContext& context, std::optional<std::string> bundleID, std::optional<std::string> ownerName,
        Clock::Duration timeout);
};

}  // namespace velto
