#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "platform/IDesktopSession.hpp"

namespace velto {

// Opens apps on the owner's desktop without taking the owner's focus, then
// tucks the new windows away by iconifying them, so the person at the
// machine keeps working in the app they were in. A freshly started app maps
// its windows some time after it starts, and some window managers raise a
// new window once more after mapping it, so the iconifying is tried three
// times: at the first delay, 1.2 s and 2.5 s after it was scheduled.
//
// App names reach the desktop only as data (compared with WM_CLASS and
// entry names); nothing is ever run through a shell or a script.
//
// Nothing here fails towards its caller. The attempts run on the worker
// executor, timed on the clock; each schedule runs on a strand of its own
// and holds no thread while it waits. The clock must outlive every schedule
// (the system clock does).
class SimulatorAppOpener {
public:
    // The first delay every caller passes.
    static constexpr Clock::Duration kFirstDelay = std::chrono::milliseconds(800);
    // The desktop entry whose program shows the simulators' windows.
    static constexpr const char* kSimulatorAppName = "Simulator";

    // worker: where the attempts run (the shared blocking-work pool unless
    // a test gives another).
    SimulatorAppOpener(std::shared_ptr<IDesktopSession> session, Clock& clock);
    SimulatorAppOpener(std::shared_ptr<IDesktopSession> session, Clock& clock, boost::asio::any_io_executor worker);

    // Starts the installed "Simulator" entry unless it runs already (it
    // shows windows, or the instance this opener started has not ended),
    // and schedules the iconifying of its windows at kFirstDelay. Launching
    // never activates a window. Opens are taken one at a time. Blocks on the
    // desktop: call it from a worker.
    void openSimulatorHostFriendly() const;

    // Schedules three attempts to iconify every managed window of the app
    // (trimmed name; one of white space only schedules nothing) and returns
    // at once. Only a failure of the third attempt is logged.
    void scheduleMiniaturize(const std::string& appName, Clock::Duration firstDelay) const;

    // Schedules the iconifying of the app named, else of the running app
    // whose desktop-file id is bundleID (looked up on the desktop, so this
    // blocks: call it from a worker). Empty texts count as not given.
    void miniaturizeRunningApp(const std::optional<std::string>& bundleID, const std::optional<std::string>& name,
                               Clock::Duration firstDelay) const;

    // The managed windows of the app called `appName`: those whose WM_CLASS
    // class or instance is that name, and those of the installed entry of
    // that name. Throws the desktop's Error.
    static std::vector<DesktopWindow> appWindows(IDesktopSession& session, const std::string& appName);

private:
    static boost::asio::awaitable<void> runMiniaturizeAttempts(std::shared_ptr<IDesktopSession> session,
                                                               Clock& clock, std::string appName,
                                                               Clock::Duration firstDelay);

    std::shared_ptr<IDesktopSession> session_;
    Clock& clock_;
    boost::asio::any_io_executor worker_;
    // A freshly started app shows its first window a while after it starts;
    // until then only its process says that it runs. Both guarded by
    // openMutex_, so two opens cannot both find it missing.
    mutable std::mutex openMutex_;
    mutable LaunchedProcess started_;
};

}  // namespace velto
