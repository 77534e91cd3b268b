#include "MacAmbervaleKit/device/DesktopSimulatorAppWindows.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <exception>

#include "platform/X11DesktopSession.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

const std::string kSimulatorAppDomain = "SimctlService";

std::string joinedNames(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

boost::asio::awaitable<void> pollUntilClosed(const DesktopSimulatorAppWindows& windows, Clock& clock,
                                             const std::string& deviceName) {
    const auto start = clock.now();
    while (!windows.simulatorWindowTitles(deviceName).empty() &&
           clock.now() - start < DesktopSimulatorAppWindows::kCloseWait) {
        co_await clock.sleep(DesktopSimulatorAppWindows::kClosePoll);
    }
}

}  // namespace

DesktopSimulatorAppWindows::DesktopSimulatorAppWindows(std::shared_ptr<IDesktopSession> session, Clock& clock)
    : DesktopSimulatorAppWindows(session, clock, std::make_shared<SimulatorAppOpener>(session, clock)) {}

DesktopSimulatorAppWindows::DesktopSimulatorAppWindows(std::shared_ptr<IDesktopSession> session, Clock& clock,
                                                       std::shared_ptr<const SimulatorAppOpener> opener)
    : session_(std::move(session)), clock_(clock), opener_(std::move(opener)) {}

std::shared_ptr<ISimulatorAppWindows> DesktopSimulatorAppWindows::forHost(Clock& clock) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return std::make_shared<NoSimulatorAppWindows>();
    return std::make_shared<DesktopSimulatorAppWindows>(std::make_shared<X11DesktopSession>(), clock);
}

void DesktopSimulatorAppWindows::revealSimulatorApp(const std::optional<std::map<std::string, std::string>>&) {
    opener_->openSimulatorHostFriendly();
}

std::vector<DesktopWindow> DesktopSimulatorAppWindows::simulatorWindows(const std::string& deviceName) const {
    const std::string needle = UnicodeText::lowercased(deviceName);
    std::vector<DesktopWindow> matched;
    for (auto& window : session_->windows()) {
        if (window.wmClass != SimulatorAppOpener::kSimulatorAppName || window.title.empty()) continue;
        if (window.width < kMinimumWindowSide || window.height < kMinimumWindowSide) continue;
        if (UnicodeText::lowercased(window.title).find(needle) == std::string::npos) continue;
        matched.push_back(std::move(window));
    }
    return matched;
}

std::vector<std::string> DesktopSimulatorAppWindows::simulatorWindowTitles(const std::string& deviceName) const {
    std::vector<std::string> titles;
    try {
        for (auto& window : simulatorWindows(deviceName)) titles.push_back(std::move(window.title));
    } catch (const Error&) {
        // A desktop that cannot be read shows no window to close.
    }
    return titles;
}

void DesktopSimulatorAppWindows::closeSimulatorWindow(const std::string& deviceName) {
    const std::string name = UnicodeText::trimmed(deviceName);
    if (name.empty()) throw Error(kSimulatorAppDomain, 400, "Device name required to close Simulator window");
    std::vector<DesktopWindow> windows;
    try {
        windows = simulatorWindows(name);
    } catch (const Error&) {
        return;  // as simulatorWindowTitles: nothing readable, nothing to close
    }
    if (windows.empty()) return;
    for (const auto& window : windows) {
        try {
            session_->closeWindow(window.id);
        } catch (const Error& error) {
            throw Error(kSimulatorAppDomain, 1, error.message());
        }
    }
    awaitClosed(name);
    const auto remaining = simulatorWindowTitles(name);
    if (!remaining.empty()) {
        throw Error(kSimulatorAppDomain, 2,
                    "Could not close Simulator window(s): " + joinedNames(remaining) + ". Check Accessibility permission.");
    }
}

// The caller is a worker that waits anyway, so the polling runs on a loop of
// its own on this thread rather than tying up another.
void DesktopSimulatorAppWindows::awaitClosed(const std::string& deviceName) const {
    boost::asio::io_context waiting;
    std::exception_ptr failure;
    boost::asio::co_spawn(waiting, pollUntilClosed(*this, clock_, deviceName),
                          [&failure](std::exception_ptr error) { failure = error; });
    waiting.run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace velto
