// The UI tests' own main: a private Xvfb with openbox managing it, then one
// QApplication on the xcb platform for every test of the run.

#include <gtest/gtest.h>

#include <QApplication>

#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "app/ui/LibraryLeakSuppressions.hpp"
#include "support/SkipAwareRun.hpp"
#include "support/VirtualDisplay.hpp"

extern "C" const char* __lsan_default_suppressions() { return velto::kLibraryLeakSuppressions; }

namespace {

bool listingOnly(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
    }
    return false;
}

// Starts openbox and waits until it manages windows. Openbox names its check
// window on the root early in its start-up, before it takes map requests (a
// window mapped in between may never be shown); it runs its --startup
// command once it has started, so the marker that command makes is the sign.
bool startWindowManager(pid_t& pid) {
    char folder[] = "/tmp/ui-tests-openbox-XXXXXX";
    if (!::mkdtemp(folder)) return false;
    const std::filesystem::path marker = std::filesystem::path(folder) / "started";
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, folder, IN_CREATE | IN_MOVED_TO) < 0) return false;
    // mkdtemp's name has no character the shell would read.
    const std::string startup = "touch " + marker.string();
    const char* args[] = {"openbox", "--sm-disable", "--startup", startup.c_str(), nullptr};
    bool started = ::posix_spawnp(&pid, "openbox", nullptr, nullptr, const_cast<char**>(args), environ) == 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (started && !std::filesystem::exists(marker)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::waitpid(pid, nullptr, WNOHANG) == pid) {
            started = false;
            break;
        }
        pollfd ready{watch, POLLIN, 0};
        // Capped so an openbox that dies before its marker is noticed.
        if (::poll(&ready, 1, static_cast<int>(std::min<long>(left.count(), 1000))) > 0) {
            char events[4096];
            [[maybe_unused]] const ssize_t drained = ::read(watch, events, sizeof events);
        }
    }
    ::close(watch);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return started;
}

}  // namespace

int main(int argc, char** argv) {
    // Asked before InitGoogleTest, which takes the flag out of argv.
    const bool listing = listingOnly(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    if (listing) return RUN_ALL_TESTS();

    velto::test::VirtualDisplay display({}, "1280x800x24");
    if (display.name().empty()) {
        std::cerr << "Xvfb did not start\n";
        return 1;
    }
    ::setenv("DISPLAY", display.name().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    pid_t windowManager = -1;
    if (!startWindowManager(windowManager)) {
        std::cerr << "openbox did not start\n";
        return 1;
    }

    int status = 0;
    {
        QApplication application(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        status = velto::test::runAllTestsReportingSkips();
    }
    ::kill(windowManager, SIGTERM);
    ::waitpid(windowManager, nullptr, 0);
    return status;
}
