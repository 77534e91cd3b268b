#pragma once

// Include after gtest: Xlib's macros (None, Bool) break gtest's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ProcessRunner.hpp"

extern char** environ;

namespace velto::test {

// A test's own X client: it makes the app windows a test needs and watches
// what happens to them. Without a window manager no _NET_CLIENT_LIST exists,
// so the client can write the root's lists itself, as an EWMH window
// manager would. Every wait is for an X event, bounded only as a guard
// against a hang.
class X11TestClient {
public:
    explicit X11TestClient(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
        if (display_) XSelectInput(display_, DefaultRootWindow(display_), PropertyChangeMask);
    }
    ~X11TestClient() {
        if (display_) XCloseDisplay(display_);
    }
    X11TestClient(const X11TestClient&) = delete;
    X11TestClient& operator=(const X11TestClient&) = delete;

    Display* display() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }
    Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

    // A mapped window that takes WM_DELETE_WINDOW, as ordinary apps do.
    Window createWindow(int x, int y, unsigned width, unsigned height, const std::string& instance,
                        const std::string& wmClass, const std::string& title, long pid) {
        const Window window = XCreateSimpleWindow(display_, root(), x, y, width, height, 0, 0, 0);
        std::string instanceText = instance, classText = wmClass;
        XClassHint hint{instanceText.data(), classText.data()};
        XSetClassHint(display_, window, &hint);
        XChangeProperty(display_, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
        XChangeProperty(display_, window, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        Atom deleteWindow = atom("WM_DELETE_WINDOW");
        XSetWMProtocols(display_, window, &deleteWindow, 1);
        XSelectInput(display_, window, PropertyChangeMask | StructureNotifyMask);
        XMapWindow(display_, window);
        return window;
    }

    void setType(Window window, const char* type) {
        const long value = static_cast<long>(atom(type));
        XChangeProperty(display_, window, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
    }

    // bottomToTop, as EWMH keeps the stacking list.
    void setClientLists(const std::vector<Window>& bottomToTop) {
        std::vector<long> ids(bottomToTop.begin(), bottomToTop.end());
        for (const char* list : {"_NET_CLIENT_LIST", "_NET_CLIENT_LIST_STACKING"}) {
            XChangeProperty(display_, root(), atom(list), XA_WINDOW, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(ids.data()), static_cast<int>(ids.size()));
        }
        XSync(display_, False);
    }

    // Format-32 items of a property (empty when it is missing).
    std::vector<unsigned long> longs(Window window, const char* name) const {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> items;
        if (XGetWindowProperty(display_, window, atom(name), 0, 1 << 16, False, AnyPropertyType, &type, &format,
                               &count, &after, &data) == Success &&
            data && format == 32) {
            const auto* values = reinterpret_cast<const unsigned long*>(data);
            items.assign(values, values + count);
        }
        if (data) XFree(data);
        return items;
    }

    bool managed(Window window) const {
        const auto list = longs(root(), "_NET_CLIENT_LIST");
        return std::find(list.begin(), list.end(), window) != list.end();
    }

    // The ICCCM state a window manager gives a window (IconicState, ...).
    std::optional<unsigned long> wmState(Window window) const {
        const auto state = longs(window, "WM_STATE");
        if (state.empty()) return std::nullopt;
        return state.front();
    }

    // Client messages that reached this client (to its windows, or to the
    // root while it selects SubstructureRedirectMask), in arrival order.
    const std::vector<XClientMessageEvent>& messages() const { return messages_; }

    bool deleteRequested(Window window) const {
        return std::any_of(messages_.begin(), messages_.end(), [&](const XClientMessageEvent& message) {
            return message.window == window && message.message_type == atom("WM_PROTOCOLS") &&
                   static_cast<Atom>(message.data.l[0]) == atom("WM_DELETE_WINDOW");
        });
    }

    // Reads events until the condition holds (checked before each); false
    // when no event came for the guard time. Client messages seen on the
    // way are kept in messages().
    bool waitUntil(const std::function<bool()>& condition, int guardMilliseconds = 30000) {
        while (!condition()) {
            if (!XPending(display_)) {
                pollfd ready{ConnectionNumber(display_), POLLIN, 0};
                if (::poll(&ready, 1, guardMilliseconds) != 1) return false;
            }
            readEvent();
        }
        return true;
    }

    // Reads every event the server sent before this call's round trip, for
    // a test that checks what did not arrive.
    void drain() {
        XSync(display_, False);
        while (XPending(display_)) readEvent();
    }

private:
    void readEvent() {
        XEvent event{};
        XNextEvent(display_, &event);
        if (event.type == ClientMessage) messages_.push_back(event.xclient);
    }

    Display* display_;
    std::vector<XClientMessageEvent> messages_;
};

// Openbox on a test display. Start it once the test's windows are mapped
// and wait for them to be managed: openbox takes over the windows that are
// mapped when it starts, while one mapped during its start-up can be lost.
class TestWindowManager {
public:
    static std::optional<std::filesystem::path> program() {
        const char* path = std::getenv("PATH");
        return ProcessRunner::findExecutable("openbox", path ? path : "");
    }
    static bool available() { return program().has_value(); }

    explicit TestWindowManager(const std::string& displayName) {
        const auto openbox = program();
        if (!openbox) return;
        std::vector<std::string> environment{"DISPLAY=" + displayName};
        for (char** variable = environ; *variable; ++variable) {
            if (std::string(*variable).rfind("DISPLAY=", 0) != 0) environment.emplace_back(*variable);
        }
        std::vector<char*> envp;
        for (auto& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);
        std::string executable = openbox->string(), noSessionManager = "--sm-disable";
        char* argv[] = {executable.data(), noSessionManager.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~TestWindowManager() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    TestWindowManager(const TestWindowManager&) = delete;
    TestWindowManager& operator=(const TestWindowManager&) = delete;

private:
    pid_t pid_ = -1;
};

}  // namespace velto::test
