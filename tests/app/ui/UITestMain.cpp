// The UI tests' own main: a private Xvfb with openbox managing it, then one
// QApplication on the xcb platform for every test of the run.

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "support/VirtualDisplay.hpp"

// Last: Xlib's macros (None, Bool) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

// Qt's D-Bus platform pieces keep a buffer of libdbus for the life of the
// process; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

bool listingOnly(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
    }
    return false;
}

// Waits until a window manager announces itself on the root window.
bool awaitWindowManager(const std::string& display) {
    Display* x = XOpenDisplay(display.c_str());
    if (!x) return false;
    const Window root = DefaultRootWindow(x);
    const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
    XSelectInput(x, root, PropertyChangeMask);
    XSync(x, False);
    auto announced = [&] {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const bool found = XGetWindowProperty(x, root, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                                              &data) == Success &&
                           count == 1;
        if (data) XFree(data);
        return found;
    };
    while (!announced()) {
        XEvent event;
        XNextEvent(x, &event);  // the property's arrival wakes us
    }
    XCloseDisplay(x);
    return true;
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
    {
        const char* args[] = {"openbox", "--sm-disable", nullptr};
        if (::posix_spawnp(&windowManager, "openbox", nullptr, nullptr, const_cast<char**>(args), environ) != 0) {
            std::cerr << "openbox did not start\n";
            return 1;
        }
    }
    if (!awaitWindowManager(display.name())) return 1;

    int status = 0;
    {
        QApplication application(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        status = RUN_ALL_TESTS();
    }
    ::kill(windowManager, SIGTERM);
    ::waitpid(windowManager, nullptr, 0);
    return status;
}
