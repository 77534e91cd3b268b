#include "MacAmbervaleKit/device/SimulatorAppOpener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <array>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/device/DesktopAppOwners.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

// When the attempts run, measured from the start of the schedule; the first
// point is the caller's first delay.
constexpr Clock::Duration kSecondAttempt = 1200ms;
constexpr Clock::Duration kThirdAttempt = 2500ms;

// One attempt: iconify what the app shows now. An app without windows
// (not started yet, or already gone) is nothing to do.
void miniaturizeOnce(IDesktopSession& session, const std::string& appName) {
    for (const auto& window : SimulatorAppOpener::appWindows(session, appName)) session.iconifyWindow(window.id);
}

// The name of the running app whose desktop-file id is bundleID: the
// installed entry that owns one of the desktop's regular windows (docks,
// panels and menus belong to no app). Desktop-file ids are unique.
std::optional<std::string> runningAppName(IDesktopSession& session, const std::string& bundleID) {
    const auto entries = session.installedApps();
    const auto windows = session.windows();
    const auto owners = DesktopAppOwners::owningApps(windows, entries);
    for (std::size_t at = 0; at < windows.size(); ++at) {
        if (windows[at].normalType && owners[at] && owners[at]->id == bundleID) return owners[at]->name;
    }
    return std::nullopt;
}

std::string openFailureMessage(const std::exception& error) {
    const std::string message = error.what();
    return message.empty() ? "unknown" : message;
}

// The attempts' own thread: they sleep between tries on the clock and touch
// the desktop briefly, for the host and never for a client.
boost::asio::thread_pool& desktopAttempts() {
    static boost::asio::thread_pool thread(1);
    return thread;
}

}  // namespace

SimulatorAppOpener::SimulatorAppOpener(std::shared_ptr<IDesktopSession> session, Clock& clock)
    : SimulatorAppOpener(std::move(session), clock, desktopAttempts().get_executor()) {}

SimulatorAppOpener::SimulatorAppOpener(std::shared_ptr<IDesktopSession> session, Clock& clock,
                                       boost::asio::any_io_executor worker)
    : session_(std::move(session)), clock_(clock), worker_(std::move(worker)) {}

std::vector<DesktopWindow> SimulatorAppOpener::appWindows(IDesktopSession& session, const std::string& appName) {
    const auto entries = session.installedApps();
    const auto windows = session.windows();
    const auto owners = DesktopAppOwners::owningApps(windows, entries);
    std::vector<DesktopWindow> matched;
    for (std::size_t at = 0; at < windows.size(); ++at) {
        const auto& window = windows[at];
        if (window.wmClass == appName || window.wmInstance == appName || (owners[at] && owners[at]->name == appName)) {
            matched.push_back(window);
        }
    }
    return matched;
}

void SimulatorAppOpener::openSimulatorHostFriendly() const {
    try {
        std::lock_guard lock(openMutex_);
        const auto entries = session_->installedApps();
        const auto entry = std::find_if(entries.begin(), entries.end(),
                                        [](const DesktopEntry& e) { return e.name == kSimulatorAppName; });
        // Without an entry nothing is started: this desktop has no tool that
        // opens an app by its name (its `open` is another program). The
        // iconifying is still scheduled, for an app started some other way.
        // A running app is left alone, as a second start would show every
        // window twice: the one started here counts from its start, one
        // started elsewhere once it shows a window.
        if (entry != entries.end() && !started_.running() && appWindows(*session_, kSimulatorAppName).empty()) {
            started_ = session_->launch(*entry);
        }
    } catch (const Error&) {
        // The device is booted whether or not its app shows.
    }
    scheduleMiniaturize(kSimulatorAppName, kFirstDelay);
}

void SimulatorAppOpener::scheduleMiniaturize(const std::string& appName, Clock::Duration firstDelay) const {
    std::string name = UnicodeText::trimmed(appName);
    if (name.empty()) return;
    boost::asio::co_spawn(boost::asio::make_strand(worker_),
                          runMiniaturizeAttempts(session_, clock_, std::move(name), firstDelay),
                          boost::asio::detached);
}

void SimulatorAppOpener::miniaturizeRunningApp(const std::optional<std::string>& bundleID,
                                               const std::optional<std::string>& name,
                                               Clock::Duration firstDelay) const {
    if (name && !name->empty()) {
        scheduleMiniaturize(*name, firstDelay);
        return;
    }
    if (!bundleID || bundleID->empty()) return;
    try {
        const auto running = runningAppName(*session_, *bundleID);
        if (running && !running->empty()) scheduleMiniaturize(*running, firstDelay);
    } catch (const Error&) {
        // A desktop that cannot be read shows no app to tuck away.
    }
}

boost::asio::awaitable<void> SimulatorAppOpener::runMiniaturizeAttempts(std::shared_ptr<IDesktopSession> session,
                                                                        Clock& clock, std::string appName,
                                                                        Clock::Duration firstDelay) {
    const std::array<Clock::Duration, 3> points{firstDelay, kSecondAttempt, kThirdAttempt};
    Clock::Duration previous{};
    for (std::size_t attempt = 0; attempt < points.size(); ++attempt) {
        // Each wait is the gap to the previous point, so a first delay past
        // the second point runs the second attempt right after the first.
        co_await clock.sleep(points[attempt] - previous);
        previous = points[attempt];
        try {
            miniaturizeOnce(*session, appName);
        } catch (const std::exception& error) {
            // An app still starting fails the early attempts; only the last
            // one's failure says something about the desktop.
            if (attempt + 1 == points.size()) {
                AmbervaleFileLogger::logLine(
                    "host-friendly miniaturize '" + appName + "' failed: " + openFailureMessage(error), "ui");
            }
        }
    }
}

}  // namespace velto
