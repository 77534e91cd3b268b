#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/IDesktopSession.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {

// A desktop for tests: the apps, windows and monitors a test sets, and a
// record of what was activated and launched. A set failure is thrown by
// every call that reaches the display.
class FakeDesktopSession final : public IDesktopSession {
public:
    std::vector<DesktopEntry> apps;
    std::vector<DesktopWindow> windowList;  // front to back
    std::vector<DesktopMonitor> monitorList;
    std::optional<Error> displayFailure;
    std::optional<Error> launchFailure;

    std::vector<std::uint64_t> activated;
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
    void launch(const DesktopEntry& entry) override {
        std::lock_guard lock(mutex_);
        if (launchFailure) throw *launchFailure;
        launched.push_back(entry);
    }

private:
    std::mutex mutex_;
};

}  // namespace velto
