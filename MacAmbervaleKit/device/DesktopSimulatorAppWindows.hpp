#pragma once

#include <memory>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/device/ISimulatorAppWindows.hpp"
#include "MacAmbervaleKit/device/SimulatorAppOpener.hpp"
#include "platform/IDesktopSession.hpp"

namespace velto {

// The simulator app's windows on the owner's desktop session. A device's
// window is a managed window of WM_CLASS class "Simulator", at least
// 120×120, whose title holds the device's name in any letter case; the
// name is only ever compared, never run.
//
// Every call blocks on the desktop (and a close for up to kCloseWait):
// call it from a worker, never from the main actor.
class DesktopSimulatorAppWindows final : public ISimulatorAppWindows {
public:
    // How long a close waits for the windows to go: the window manager
    // relays the request and the app tears the window down, which takes a
    // few milliseconds on an idle desktop; two seconds leave room for a
    // busy one without holding the caller long on an app that refuses.
    static constexpr Clock::Duration kCloseWait = std::chrono::seconds(2);
    // How often the window list is read again during that wait.
    static constexpr Clock::Duration kClosePoll = std::chrono::milliseconds(100);
    // Smaller windows (a stray dialog, a splash) are not a device's screen.
    static constexpr std::int64_t kMinimumWindowSide = 120;

    DesktopSimulatorAppWindows(std::shared_ptr<IDesktopSession> session, Clock& clock);
    DesktopSimulatorAppWindows(std::shared_ptr<IDesktopSession> session, Clock& clock,
                               std::shared_ptr<const SimulatorAppOpener> opener);

    // The desktop's one when the host has a display ($DISPLAY set), else
    // the stand-in that shows nothing.
    static std::shared_ptr<ISimulatorAppWindows> forHost(Clock& clock);

    // The app shows on the owner's desktop in the host's own environment,
    // whichever environment booted the device.
    void revealSimulatorApp(const std::optional<std::map<std::string, std::string>>& environment) override;

    // Asks each of the device's windows to close and waits up to kCloseWait
    // for them to go. Errors ("SimctlService"): 400 for a blank name; 1 when
    // a close request cannot be sent; 2 naming the windows still open.
    void closeSimulatorWindow(const std::string& deviceName) override;

    // Titles of the device's windows, front to back; none when the desktop
    // cannot be read.
    std::vector<std::string> simulatorWindowTitles(const std::string& deviceName) const;

private:
    std::vector<DesktopWindow> simulatorWindows(const std::string& deviceName) const;
    void awaitClosed(const std::string& deviceName) const;

    std::shared_ptr<IDesktopSession> session_;
    Clock& clock_;
    std::shared_ptr<const SimulatorAppOpener> opener_;
};

}  // namespace velto
