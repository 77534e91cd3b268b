#include "MacAmbervaleKit/media/ShareableContent.hpp"

#include <cstdlib>

#include "MacAmbervaleKit/device/DesktopAppOwners.hpp"
#include "platform/X11CaptureError.hpp"
#include "platform/X11SetupRefusal.hpp"

namespace velto {
namespace {

ShareableWindow shareableWindow(const DesktopWindow& window, const DesktopEntry* app) {
    ShareableWindow shared;
    shared.windowID = static_cast<std::uint32_t>(window.id);
    shared.title = window.title;
    if (app) shared.bundleID = app->id;
    shared.applicationName = window.wmClass;
    shared.pid = window.pid;
    shared.onScreen = window.viewable;
    shared.x = static_cast<double>(window.x);
    shared.y = static_cast<double>(window.y);
    shared.width = static_cast<double>(window.width);
    shared.height = static_cast<double>(window.height);
    return shared;
}

// The desktop session reports an unopenable display without saying why;
// a server that answered with a refusal is the denied capture right.
[[noreturn]] void rethrowWithRefusal(const Error& error) {
    const char* name = std::getenv("DISPLAY");
    if (error.domain() == "X11" && error.code() == X11CaptureError::cannotOpen && name && *name) {
        if (const auto reason = x11SetupRefusal(name)) throw X11CaptureError::refused(name, *reason);
    }
    throw error;
}

}  // namespace

ShareableContent ShareableContent::read(IDesktopSession& desktop) {
    try {
        ShareableContent content;
        content.displays = desktop.monitors();
        const std::vector<DesktopWindow> windows = desktop.windows();
        const std::vector<DesktopEntry> apps = desktop.installedApps();
        const std::vector<const DesktopEntry*> owners = DesktopAppOwners::owningApps(windows, apps);
        for (std::size_t i = 0; i < windows.size(); ++i) {
            if (windows[i].id < 1 || windows[i].id > 0xFFFFFFFFu) continue;
            content.windows.push_back(shareableWindow(windows[i], owners[i]));
        }
        return content;
    } catch (const Error& error) {
        rethrowWithRefusal(error);
    }
}

std::optional<DesktopMonitor> ShareableContent::mainDisplay(const std::vector<DesktopMonitor>& displays) {
    for (const DesktopMonitor& display : displays) {
        if (display.primary) return display;
    }
    if (displays.empty()) return std::nullopt;
    return displays.front();
}

}  // namespace velto
