#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/DesktopEntry.hpp"
#include "platform/LaunchedProcess.hpp"

namespace velto {

// One window the window manager manages, as the desktop reports it.
struct DesktopWindow {
    std::uint64_t id = 0;  // the X window id
    std::string title;
    std::string wmClass;     // WM_CLASS class ("XLogo")
    std::string wmInstance;  // WM_CLASS instance ("xlogo")
    std::optional<pid_t> pid;
    // The owning process's executable, when the pid is known and readable.
    std::string executable;
    // Shown now: mapped, not iconified or hidden.
    bool viewable = false;
    // An ordinary application window, not a dock, panel, menu or desktop.
    bool normalType = true;
    // Geometry in root-window coordinates.
    std::int64_t x = 0, y = 0, width = 0, height = 0;

    bool operator==(const DesktopWindow&) const = default;
};

// One monitor of the desktop.
struct DesktopMonitor {
    std::int64_t id = 0;
    std::string name;
    std::int64_t x = 0, y = 0, width = 0, height = 0;
    bool primary = false;

    // What the owner knows the monitor by, for log lines: its RandR name
    // ("eDP-1", "Virtual-1") where it has one, else "Display <id>".
    std::string title() const {
        const bool named = name.find_first_not_of(" \t") != std::string::npos;
        return named ? name : "Display " + std::to_string(id);
    }

    bool operator==(const DesktopMonitor&) const = default;
};

// The owner's desktop session: its installed apps, managed windows and
// monitors, and the actions the host takes there (start an app; bring a
// window to the front, tuck it away or ask it to close). Every call reads the desktop afresh and may block on
// the display server or the file system: call it from a worker thread, never
// from the main actor. Failures to reach the desktop are Error values.
class IDesktopSession {
public:
    virtual ~IDesktopSession() = default;

    // Application entries of the "applications" folders of $XDG_DATA_DIRS,
    // then of $XDG_DATA_HOME, in that order; an id seen in an earlier folder
    // hides later entries of that id. Deleted (Hidden) entries are left out.
    virtual std::vector<DesktopEntry> installedApps() = 0;

    // The managed windows, front to back; ones that vanish while they are
    // read are left out.
    virtual std::vector<DesktopWindow> windows() = 0;

    // The monitors in the desktop's order.
    virtual std::vector<DesktopMonitor> monitors() = 0;

    // Asks the window manager to activate a window.
    virtual void activateWindow(std::uint64_t id) = 0;

    // Asks the window manager to iconify (minimise) a window. Returns once
    // the request is sent; the window manager acts on it later, or never
    // when there is none.
    virtual void iconifyWindow(std::uint64_t id) = 0;

    // Asks a window to close the way its close button would: the app may
    // still refuse or ask the user first. Returns once the request is sent.
    virtual void closeWindow(std::uint64_t id) = 0;

    // Starts the entry's program detached (its own session, reaped by the
    // host) and answers the started program, which tells whether it still
    // runs. Throws an Error when Exec= is invalid or the program cannot be
    // started.
    virtual LaunchedProcess launch(const DesktopEntry& entry) = 0;
};

}  // namespace velto
