#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "protocol/wire/AmbervaleStreamTarget.hpp"
#include "protocol/wire/AmbervaleTouchEvent.hpp"

namespace velto {

// What a played-back automation asks of the engine that shows the default
// capture session: switch what it shows, and apply input to it. Every stream
// engine provides it, so an automation drives whichever engine is current.
// Lives on the main actor.
class AutomationEngine {
public:
    virtual ~AutomationEngine() = default;

    // Points the engine at a simulator, a window or a display, and resumes
    // once the engine has found it and (re)started its capture. Throws an
    // Error in the domain "Media" for a target it cannot show: 1 "windowID
    // required for window stream", 2 "Unknown stream kind <kind>", 3
    // "displayID out of range"; the previous target then stays.
    virtual boost::asio::awaitable<void> setTarget(AmbervaleStreamTarget target) = 0;
    // Applies one input event to what the engine shows; returns at once and
    // never fails.
    virtual void handleTouchEvent(const AmbervaleTouchEvent& event) = 0;
};

}  // namespace velto
