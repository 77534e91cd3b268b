#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/IDesktopSession.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {

// A desktop for tests: the apps, windows and monitors a test sets, and a
// record of what was activated, iconified, closed and launched. A closed
// window leaves windowList unless its id is in keepsOpen (an app that
// refuses to close). A set failure is thrown by every call that reaches the
// display. A launched program runs until the test ends it (endLaunched):
// its handle turns readable then, as a pidfd does when its process ends.
class FakeDesktopSession final : public IDesktopSession {
public:
    std::vector<DesktopEntry> apps;
    std::vector<DesktopWindow> windowList;  // front to back
    std::vector<DesktopMonitor> monitorList;
    std::optional<Error> displayFailure;
    std::optional<Error> launchFailure;
    std::vector<std::uint64_t> keepsOpen;

    std::vector<std::uint64_t> activated;
    std::vector<std::uint64_t> iconified;
    std::vector<std::uint64_t> closed;
    std::vector<DesktopEntry> launched;

    std::vector<DesktopEntry> installedApps() override {
        std::lock_guard lock(mutex_);
        return apps;
    }
    std::vector<DesktopWindow> windows() override {
        std::lock_guard lock(mutex_);
        if (displayFailure) throw *displayFailure;
        return windowList;
    }
    std::vector<DesktopMonitor> monitors() override {
        std::lock_guard lock(mutex_);
        if (displayFailure) throw *displayFailure;
        return monitorList;
    }
    void activateWindow(std::uint64_t id) override {
        std::lock_guard lock(mutex_);
        if (displayFailure) throw *displayFailure;
        activated.push_back(id);
    }
    void iconifyWindow(std::uint64_t id) override {
        std::lock_guard lock(mutex_);
        if (displayFailure) throw *displayFailure;
        iconified.push_back(id);
    }
    void closeWindow(std::uint64_t id) override {
        std::lock_guard lock(mutex_);
        if (displayFailure) throw *displayFailure;
        closed.push_back(id);
        if (std::find(keepsOpen.begin(), keepsOpen.end(), id) != keepsOpen.end()) return;
        std::erase_if(windowList, [id](const DesktopWindow& window) { return window.id == id; });
    }
    LaunchedProcess launch(const DesktopEntry& entry) override {
        std::lock_guard lock(mutex_);
        if (launchFailure) throw *launchFailure;
        launched.push_back(entry);
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw Error("FakeDesktopSession", 1, "no pipe");
        running_.emplace_back(ends[1]);
        return LaunchedProcess(UniqueFd(ends[0]));
    }

    // Ends every program launched so far.
    void endLaunched() {
        std::lock_guard lock(mutex_);
        running_.clear();
    }

private:
    std::mutex mutex_;
    // The write ends of the launched programs' handles: open while they run.
    std::vector<UniqueFd> running_;
};

}  // namespace velto
