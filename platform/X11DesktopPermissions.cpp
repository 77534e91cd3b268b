#include "platform/X11DesktopPermissions.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <memory>

namespace velto {
namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

// The display's name as Xlib would use it; "" when none is set.
std::string effectivePermissionName(const std::optional<std::string>& name) {
    if (name) return *name;
    const char* fromEnvironment = std::getenv("DISPLAY");
    return fromEnvironment ? fromEnvironment : "";
}

// An empty name would make Xlib fall back to $DISPLAY again; with no name at
// all there is no display to open.
DisplayHandle openDisplay(const std::string& name) {
    if (name.empty()) return nullptr;
    return DisplayHandle(XOpenDisplay(name.c_str()));
}

}  // namespace

X11DesktopPermissions::X11DesktopPermissions(std::optional<std::string> displayName)
    : displayName_(std::move(displayName)) {}

bool X11DesktopPermissions::screenCapturePreflight() {
    return openDisplay(effectivePermissionName(displayName_)) != nullptr;
}

std::optional<ScreenCaptureFailure> X11DesktopPermissions::shareableContent() {
    const std::string name = effectivePermissionName(displayName_);
    if (name.empty()) return ScreenCaptureFailure{"X11", 1, "No X display is set (DISPLAY is empty)."};
    DisplayHandle display = openDisplay(name);
    if (!display) return ScreenCaptureFailure{"X11", 2, "Cannot open X display " + name + "."};
    for (int screen = 0; screen < ScreenCount(display.get()); ++screen) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display.get(), RootWindow(display.get(), screen), &root, &parent, &children, &count)) {
            return ScreenCaptureFailure{"X11", 3, "Cannot list the windows of X display " + name + "."};
        }
        if (children) XFree(children);
    }
    return std::nullopt;
}

bool X11DesktopPermissions::accessibilityTrusted() {
    DisplayHandle display = openDisplay(effectivePermissionName(displayName_));
    if (!display) return false;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    return XTestQueryExtension(display.get(), &eventBase, &errorBase, &major, &minor) == True;
}

bool X11DesktopPermissions::requestAccessibility() { return accessibilityTrusted(); }

}  // namespace velto
