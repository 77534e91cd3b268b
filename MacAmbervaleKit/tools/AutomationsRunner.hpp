#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <stop_token>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "protocol/wire/AmbervaleAutomation.hpp"

namespace velto {

class AutomationEngine;
class MacAppsService;

// Plays back one saved automation: its steps one after another, launching
// and focusing apps, waiting, clicking, typing and switching what the
// current stream engine shows. A failing step ends the run; what earlier
// steps did stays done. Keeps no state between runs.
//
// Runs on the main actor: the desktop is read on workers (BlockingWork), the
// pauses are the clock's, and the engine is called on the main actor. Two
// runs at once take turns at every pause.
//
// Errors are in the domain "Automations": 1 "Automation has no steps";
// 2 "Step <n> (<kind>): <the step's own error>", for every failing step,
// among them "Unknown step kind <kind>" (code 3 inside the step) and
// "Wait of <n> ms is out of range" for a wait whose nanoseconds do not fit
// in 64 bits.
class AutomationsRunner {
public:
    struct Context {
        std::shared_ptr<const MacAppsService> apps;
        std::shared_ptr<AutomationEngine> engine;
        Clock& clock;
        // A stop fails a sleeping "wait" or "click" (a click then sends no
        // "up"); the pause after a launch ignores it.
        std::stop_token stop = {};
    };

    static boost::asio::awaitable<void> run(AmbervaleAutomation automation, Context context);
    static boost::asio::awaitable<void> runStep(AmbervaleAutomationStep step, Context context);

    // The pause between a launch and the look for its window, and between
    // the "down" and the "up" of a click.
    static constexpr Clock::Duration kLaunchSettle = std::chrono::milliseconds(400);
    static constexpr Clock::Duration kClickHold = std::chrono::milliseconds(40);
    // A long "wait" sleeps in parts of this length.
    static constexpr std::chrono::milliseconds kLongestWaitPart = std::chrono::hours(24);
};

}  // namespace velto
