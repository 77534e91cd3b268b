#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/IDesktopSession.hpp"
#include "protocol/wire/AmbervaleMacApp.hpp"
#include "protocol/wire/AmbervaleMacDisplay.hpp"
#include "protocol/wire/AmbervaleMacWindow.hpp"

namespace velto {

class SimulatorAppOpener;

// The host's own apps, windows and displays for remote clients, read afresh
// from the desktop session at every call; nothing is cached. An app is an
// XDG application entry and its bundle identifier is the desktop-file id; a
// running app is the owner of a managed window. Every operation blocks on
// the desktop: call it from a worker, never from the main actor.
//
// Errors of its own are in the domain "MacApps": 1 "Couldn’t launch <name>",
// 2 "Need bundleID, name, or path to launch", 3 "App not running". The
// session's errors (a display that cannot be reached, a program that cannot
// be started) pass through unchanged. Where an argument is optional, an
// empty text counts as not given.
class MacAppsService {
public:
    // opener: tucks launched apps' windows away; none makes one on the
    // system clock.
    explicit MacAppsService(std::shared_ptr<IDesktopSession> session,
                            std::shared_ptr<const SimulatorAppOpener> opener = nullptr);

    // Installed entries, then running apps that match none; running apps
    // first, then by name in any letter case.
    std::vector<AmbervaleMacApp> listApps() const;

    // Which desktop file a path may name: any (the owner's own request), or
    // only an installed app's (anyone else: a desktop file's Exec line is a
    // command of whoever wrote the file, run as the owner).
    enum class LaunchPaths { anyDesktopFile, installedOnly };

    // Starts an app: the desktop file at path, else the installed entry of
    // that id, else the entry named "<name>.desktop", else the entry whose
    // Name is name in any letter case. The app starts in the background and
    // its windows are iconified once they show, so the person at the
    // desktop keeps the app they work in. With installedOnly a path that is
    // no installed entry's file is passed over.
    void launch(const std::optional<std::string>& bundleID, const std::optional<std::string>& name,
                const std::optional<std::string>& path, LaunchPaths paths = LaunchPaths::anyDesktopFile) const;

    // Activates the frontmost window of the first running app with that id,
    // else with that name in any letter case.
    void focus(const std::optional<std::string>& bundleID, const std::optional<std::string>& name) const;

    // Shown, ordinary windows of at least 80×80, by owner name, the larger
    // window first within one owner; with a non-empty filter only windows of
    // that app.
    std::vector<AmbervaleMacWindow> listWindows(const std::optional<std::string>& bundleID = std::nullopt) const;

    // The first listed window of the app, else the first whose owner is
    // ownerName in any letter case.
    std::optional<AmbervaleMacWindow> primaryWindow(const std::optional<std::string>& bundleID,
                                                    const std::optional<std::string>& ownerName) const;

    // The monitors: the main one (the primary, else the first) first, named
    // "Built-in / Main", then the others by id, named "Display <id>".
    std::vector<AmbervaleMacDisplay> listDisplays() const;

    // The smallest window side that listWindows keeps.
    static constexpr std::int64_t kMinimumWindowSide = 80;

private:
    void launchInBackground(const DesktopEntry& entry, const std::optional<std::string>& name) const;

    std::shared_ptr<IDesktopSession> session_;
    std::shared_ptr<const SimulatorAppOpener> opener_;
};

}  // namespace velto
