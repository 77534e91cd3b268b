#include "MacAmbervaleKit/device/MacAppsService.hpp"

#include "MacAmbervaleKit/device/DesktopAppOwners.hpp"
#include "MacAmbervaleKit/device/SimulatorAppOpener.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "protocol/wire/Error.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

const std::string kMacAppsDomain = "MacApps";

std::optional<std::string> given(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    return text;
}

std::string baseName(const std::string& path) { return fs::path(path).filename().string(); }

// A managed window with the app that owns it.
struct OwnedWindow {
    const DesktopWindow* window;
    const DesktopEntry* app;  // none for a program with no entry

    std::string ownerName() const { return app ? app->name : window->wmClass; }
    std::string bundleID() const { return app ? app->id : std::string(); }
};

std::vector<OwnedWindow> ownedWindows(const std::vector<DesktopWindow>& windows,
                                      const std::vector<DesktopEntry>& entries) {
    const auto apps = DesktopAppOwners::owningApps(windows, entries);
    std::vector<OwnedWindow> owned;
    owned.reserve(windows.size());
    for (std::size_t at = 0; at < windows.size(); ++at) owned.push_back({&windows[at], apps[at]});
    return owned;
}

bool isDesktopEntryFile(const std::string& path) {
    struct stat info{};
    return path.ends_with(".desktop") && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A name that could step out of the applications folders or is no file name.
bool isRefusedName(const std::string& name) {
    return name == "." || name == ".." || name.find('/') != std::string::npos ||
           name.find('\0') != std::string::npos;
}

Error couldNotLaunch(const std::string& name) { return Error(kMacAppsDomain, 1, "Couldn\u2019t launch " + name); }

}  // namespace

MacAppsService::MacAppsService(std::shared_ptr<IDesktopSession> session,
                               std::shared_ptr<const SimulatorAppOpener> opener)
    : session_(std::move(session)),
      opener_(opener ? std::move(opener) : std::make_shared<const SimulatorAppOpener>(session_, SystemClock::shared())) {}

// The windows are tucked away under the name the client used, else the
// entry's own Name: the entry is known here, so there is no need to find
// the app again among the running ones, which a just-started program may
// not have joined yet.
void MacAppsService::launchInBackground(const DesktopEntry& entry, const std::optional<std::string>& name) const {
    session_->launch(entry);
    opener_->scheduleMiniaturize(given(name).value_or(entry.name), SimulatorAppOpener::kFirstDelay);
}

std::vector<AmbervaleMacApp> MacAppsService::listApps() const {
    const auto entries = session_->installedApps();
    std::vector<AmbervaleMacApp> apps;
    std::map<std::string, std::size_t> byKey;
    for (const auto& entry : entries) {
        if (byKey.emplace(entry.id, apps.size()).second) apps.push_back({entry.id, entry.name, entry.path, false});
    }
    const auto windows = session_->windows();
    for (const auto& owned : ownedWindows(windows, entries)) {
        // Docks, panels and menus belong to no regular app.
        if (!owned.window->normalType) continue;
        if (owned.app) {
            apps[byKey.at(owned.app->id)].isRunning = true;
            continue;
        }
        // A program without an entry: known by its executable, else its class.
        const std::string name = owned.ownerName();
        const std::string& path = owned.window->executable;
        if (name.empty() && path.empty()) continue;
        const std::string key = path.empty() ? "class:" + name : path;
        if (byKey.emplace(key, apps.size()).second) apps.push_back({"", name.empty() ? baseName(path) : name, path, true});
    }
    std::vector<std::string> sortNames;
    std::vector<std::size_t> order(apps.size());
    for (std::size_t at = 0; at < apps.size(); ++at) {
        order[at] = at;
        sortNames.push_back(UnicodeText::lowercased(apps[at].name));
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (apps[a].isRunning != apps[b].isRunning) return apps[a].isRunning;
        return sortNames[a] < sortNames[b];
    });
    std::vector<AmbervaleMacApp> sorted;
    sorted.reserve(apps.size());
    for (auto at : order) sorted.push_back(std::move(apps[at]));
    return sorted;
}

void MacAppsService::launch(const std::optional<std::string>& bundleID, const std::optional<std::string>& name,
                            const std::optional<std::string>& path, LaunchPaths paths) const {
    const auto installed = session_->installedApps();
    const auto file = given(path);
    const bool pathAllowed =
        file && (paths == LaunchPaths::anyDesktopFile ||
                 std::any_of(installed.begin(), installed.end(), [&](const auto& e) { return e.path == *file; }));
    if (pathAllowed && isDesktopEntryFile(*file)) {
        if (auto entry = DesktopEntry::read(*file, baseName(*file)); entry && !entry->hidden) {
            launchInBackground(*entry, name);
            return;
        }
    }
    if (const auto id = given(bundleID)) {
        auto entry = std::find_if(installed.begin(), installed.end(), [&](const auto& e) { return e.id == *id; });
        if (entry != installed.end()) {
            launchInBackground(*entry, name);
            return;
        }
    }
    const auto appName = given(name);
    if (!appName) throw Error(kMacAppsDomain, 2, "Need bundleID, name, or path to launch");
    if (isRefusedName(*appName)) throw couldNotLaunch(*appName);
    const std::string fileID = *appName + ".desktop";
    auto entry = std::find_if(installed.begin(), installed.end(), [&](const auto& e) { return e.id == fileID; });
    if (entry == installed.end()) {
        entry = std::find_if(installed.begin(), installed.end(),
                             [&](const auto& e) { return UnicodeText::sameIgnoringCase(e.name, *appName); });
    }
    if (entry == installed.end()) throw couldNotLaunch(*appName);
    try {
        launchInBackground(*entry, name);
    } catch (const Error&) {
        throw couldNotLaunch(*appName);
    }
}

void MacAppsService::focus(const std::optional<std::string>& bundleID, const std::optional<std::string>& name) const {
    const auto entries = session_->installedApps();
    const auto windows = session_->windows();
    const auto owned = ownedWindows(windows, entries);
    // Windows come front to back, so an app's first window is its frontmost.
    const OwnedWindow* target = nullptr;
    if (const auto id = given(bundleID)) {
        for (const auto& w : owned) {
            if (w.window->normalType && w.app && w.app->id == *id) {
                target = &w;
                break;
            }
        }
    }
    if (const auto appName = given(name); !target && appName) {
        for (const auto& w : owned) {
            if (w.window->normalType && UnicodeText::sameIgnoringCase(w.ownerName(), *appName)) {
                target = &w;
                break;
            }
        }
    }
    if (!target) throw Error(kMacAppsDomain, 3, "App not running");
    session_->activateWindow(target->window->id);
}

std::vector<AmbervaleMacWindow> MacAppsService::listWindows(const std::optional<std::string>& bundleID) const {
    const auto entries = session_->installedApps();
    const auto windows = session_->windows();
    const auto filter = given(bundleID);
    std::vector<AmbervaleMacWindow> listed;
    for (const auto& w : ownedWindows(windows, entries)) {
        if (!w.window->viewable || !w.window->normalType) continue;
        const std::string owner = w.ownerName();
        if (owner.empty() || owner == "Window Server") continue;
        if (w.window->width < kMinimumWindowSide || w.window->height < kMinimumWindowSide) continue;
        std::optional<std::string> windowBundle;
        if (w.app) windowBundle = w.app->id;
        if (filter && windowBundle != filter) continue;
        listed.push_back({static_cast<std::int64_t>(w.window->id), w.window->title.empty() ? owner : w.window->title,
                          owner, windowBundle, w.window->width, w.window->height});
    }
    // By owner in any letter case; one owner's windows (same text) larger
    // first. Anything else keeps the front-to-back order.
    std::stable_sort(listed.begin(), listed.end(), [](const AmbervaleMacWindow& a, const AmbervaleMacWindow& b) {
        const auto lowerA = UnicodeText::lowercased(a.ownerName), lowerB = UnicodeText::lowercased(b.ownerName);
        if (lowerA != lowerB) return lowerA < lowerB;
        return a.ownerName == b.ownerName && a.width * a.height > b.width * b.height;
    });
    return listed;
}

std::optional<AmbervaleMacWindow> MacAppsService::primaryWindow(const std::optional<std::string>& bundleID,
                                                                const std::optional<std::string>& ownerName) const {
    if (given(bundleID)) {
        const auto windows = listWindows(bundleID);
        if (!windows.empty()) return windows.front();
    }
    if (const auto owner = given(ownerName)) {
        for (const auto& window : listWindows()) {
            if (UnicodeText::sameIgnoringCase(window.ownerName, *owner)) return window;
        }
    }
    return std::nullopt;
}

std::vector<AmbervaleMacDisplay> MacAppsService::listDisplays() const {
    const auto monitors = session_->monitors();
    if (monitors.empty()) return {};
    auto main = std::find_if(monitors.begin(), monitors.end(), [](const auto& m) { return m.primary; });
    if (main == monitors.end()) main = monitors.begin();
    std::vector<AmbervaleMacDisplay> displays;
    for (const auto& monitor : monitors) {
        const bool isMain = &monitor == &*main;
        displays.push_back({monitor.id, isMain ? "Built-in / Main" : "Display " + std::to_string(monitor.id),
                            monitor.width, monitor.height, isMain});
    }
    std::stable_sort(displays.begin(), displays.end(), [](const auto& a, const auto& b) {
        if (a.isMain != b.isMain) return a.isMain;
        return a.displayID < b.displayID;
    });
    return displays;
}

}  // namespace velto
