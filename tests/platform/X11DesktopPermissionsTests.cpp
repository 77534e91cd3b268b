#include "platform/X11DesktopPermissions.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ProcessRunner.hpp"

extern char** environ;

namespace velto {
namespace {

// A private X server on a display number it picks itself, reachable only
// through its local socket.
class VirtualDisplay {
public:
    explicit VirtualDisplay(std::vector<std::string> extraArguments = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        // -noreset: without it the server resets whenever its last client leaves,
        // and a connection opened during that reset is refused.
        std::vector<std::string> arguments{"Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0", "320x240x24"};
        arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const auto xvfb = ProcessRunner::findExecutable("Xvfb", std::getenv("PATH") ? std::getenv("PATH") : "");
        if (xvfb && ::posix_spawn(&pid_, xvfb->c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // The server writes its display number once it accepts clients.
        std::string number;
        pollfd ready{fds[0], POLLIN, 0};
        while (pid_ > 0 && ::poll(&ready, 1, 30000) == 1) {
            char c = 0;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    ~VirtualDisplay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

TEST(X11DesktopPermissionsTests, ARunningDisplayAllowsCaptureAndInput) {
    VirtualDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb is not available";
    X11DesktopPermissions permissions(display.name());
    EXPECT_TRUE(permissions.screenCapturePreflight());
    EXPECT_EQ(permissions.shareableContent(), std::nullopt);
    EXPECT_TRUE(permissions.accessibilityTrusted());
    EXPECT_TRUE(permissions.requestAccessibility());
}

TEST(X11DesktopPermissionsTests, ADisplayWithoutXTestRefusesInput) {
    VirtualDisplay display({"-extension", "XTEST"});
    if (display.name().empty()) GTEST_SKIP() << "Xvfb is not available";
    X11DesktopPermissions permissions(display.name());
    EXPECT_TRUE(permissions.screenCapturePreflight());
    EXPECT_FALSE(permissions.accessibilityTrusted());
    EXPECT_FALSE(permissions.requestAccessibility());
}

TEST(X11DesktopPermissionsTests, NoDisplayMeansNoCaptureAndNoInput) {
    struct Case {
        std::string display;
        std::string description;
    };
    // Display 999 has no server: its socket does not exist.
    for (const Case& c : {Case{"", "No X display is set (DISPLAY is empty)."},
                          Case{":999", "Cannot open X display :999."}}) {
        X11DesktopPermissions permissions(c.display);
        EXPECT_FALSE(permissions.screenCapturePreflight()) << c.display;
        const auto failure = permissions.shareableContent();
        ASSERT_TRUE(failure.has_value()) << c.display;
        EXPECT_EQ(failure->domain, "X11");
        EXPECT_EQ(failure->description, c.description);
        EXPECT_FALSE(permissions.accessibilityTrusted()) << c.display;
    }
}

TEST(X11DesktopPermissionsTests, TheServerGoingAwayIsSeenAtTheNextCheck) {
    std::string name;
    {
        VirtualDisplay display;
        if (display.name().empty()) GTEST_SKIP() << "Xvfb is not available";
        name = display.name();
        EXPECT_TRUE(X11DesktopPermissions(name).screenCapturePreflight());
    }
    X11DesktopPermissions permissions(name);
    EXPECT_FALSE(permissions.screenCapturePreflight());
    EXPECT_TRUE(permissions.shareableContent().has_value());
}

}  // namespace
}  // namespace velto
