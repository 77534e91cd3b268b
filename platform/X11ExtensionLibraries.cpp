#include "platform/X11ExtensionLibraries.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/LoadedLibrary.hpp"

namespace velto {

X11ExtensionLibraries::X11ExtensionLibraries() try {
    const LoadedLibrary composite("libXcomposite.so.1");
    const LoadedLibrary damage("libXdamage.so.1");
    const LoadedLibrary fixes("libXfixes.so.3");
    const LoadedLibrary randr("libXrandr.so.2");
    const LoadedLibrary xext("libXext.so.6");
    const LoadedLibrary xtest("libXtst.so.6");
#define VELTO_X11_EXTENSION_FIND(library, name) library.find(name, #name);
    VELTO_X11_EXTENSION_FUNCTIONS(VELTO_X11_EXTENSION_FIND)
#undef VELTO_X11_EXTENSION_FIND
} catch (const std::runtime_error& error) {
    std::fprintf(stderr, "cannot use the X extension libraries: %s\n", error.what());
    std::abort();
}

const X11ExtensionLibraries& X11ExtensionLibraries::get() {
    static const X11ExtensionLibraries libraries;
    return libraries;
}

}  // namespace velto

// The extension functions as capture and input call them, each a forward to
// the one found in its library (the compiler holds each to the header's
// declaration).
namespace {
const velto::X11ExtensionLibraries& x11Extensions() { return velto::X11ExtensionLibraries::get(); }
}  // namespace

#define VELTO_X11_FORWARD extern "C" __attribute__((visibility("hidden")))

VELTO_X11_FORWARD Pixmap XCompositeNameWindowPixmap(Display* display, Window window) {
    return x11Extensions().XCompositeNameWindowPixmap(display, window);
}
VELTO_X11_FORWARD Bool XCompositeQueryExtension(Display* display, int* eventBase, int* errorBase) {
    return x11Extensions().XCompositeQueryExtension(display, eventBase, errorBase);
}
VELTO_X11_FORWARD Status XCompositeQueryVersion(Display* display, int* major, int* minor) {
    return x11Extensions().XCompositeQueryVersion(display, major, minor);
}
VELTO_X11_FORWARD void XCompositeRedirectWindow(Display* display, Window window, int update) {
    x11Extensions().XCompositeRedirectWindow(display, window, update);
}
VELTO_X11_FORWARD void XCompositeUnredirectWindow(Display* display, Window window, int update) {
    x11Extensions().XCompositeUnredirectWindow(display, window, update);
}
VELTO_X11_FORWARD Damage XDamageCreate(Display* display, Drawable drawable, int level) {
    return x11Extensions().XDamageCreate(display, drawable, level);
}
VELTO_X11_FORWARD void XDamageDestroy(Display* display, Damage damage) { x11Extensions().XDamageDestroy(display, damage); }
VELTO_X11_FORWARD Bool XDamageQueryExtension(Display* display, int* eventBase, int* errorBase) {
    return x11Extensions().XDamageQueryExtension(display, eventBase, errorBase);
}
VELTO_X11_FORWARD Status XDamageQueryVersion(Display* display, int* major, int* minor) {
    return x11Extensions().XDamageQueryVersion(display, major, minor);
}
VELTO_X11_FORWARD void XDamageSubtract(Display* display, Damage damage, XserverRegion repair, XserverRegion parts) {
    x11Extensions().XDamageSubtract(display, damage, repair, parts);
}
VELTO_X11_FORWARD XFixesCursorImage* XFixesGetCursorImage(Display* display) {
    return x11Extensions().XFixesGetCursorImage(display);
}
VELTO_X11_FORWARD Bool XFixesQueryExtension(Display* display, int* eventBase, int* errorBase) {
    return x11Extensions().XFixesQueryExtension(display, eventBase, errorBase);
}
VELTO_X11_FORWARD Status XFixesQueryVersion(Display* display, int* major, int* minor) {
    return x11Extensions().XFixesQueryVersion(display, major, minor);
}
VELTO_X11_FORWARD void XRRFreeMonitors(XRRMonitorInfo* monitors) { x11Extensions().XRRFreeMonitors(monitors); }
VELTO_X11_FORWARD XRRMonitorInfo* XRRGetMonitors(Display* display, Window window, Bool active, int* count) {
    return x11Extensions().XRRGetMonitors(display, window, active, count);
}
VELTO_X11_FORWARD Bool XRRQueryExtension(Display* display, int* eventBase, int* errorBase) {
    return x11Extensions().XRRQueryExtension(display, eventBase, errorBase);
}
VELTO_X11_FORWARD Status XRRQueryVersion(Display* display, int* major, int* minor) {
    return x11Extensions().XRRQueryVersion(display, major, minor);
}
VELTO_X11_FORWARD Bool XShmAttach(Display* display, XShmSegmentInfo* segment) {
    return x11Extensions().XShmAttach(display, segment);
}
VELTO_X11_FORWARD XImage* XShmCreateImage(Display* display, Visual* visual, unsigned int depth, int format, char* data,
                                          XShmSegmentInfo* segment, unsigned int width, unsigned int height) {
    return x11Extensions().XShmCreateImage(display, visual, depth, format, data, segment, width, height);
}
VELTO_X11_FORWARD Bool XShmDetach(Display* display, XShmSegmentInfo* segment) {
    return x11Extensions().XShmDetach(display, segment);
}
VELTO_X11_FORWARD Bool XShmGetImage(Display* display, Drawable drawable, XImage* image, int x, int y,
                                    unsigned long planes) {
    return x11Extensions().XShmGetImage(display, drawable, image, x, y, planes);
}
VELTO_X11_FORWARD Bool XShmQueryVersion(Display* display, int* major, int* minor, Bool* sharedPixmaps) {
    return x11Extensions().XShmQueryVersion(display, major, minor, sharedPixmaps);
}
VELTO_X11_FORWARD int XTestFakeButtonEvent(Display* display, unsigned int button, Bool press, unsigned long delay) {
    return x11Extensions().XTestFakeButtonEvent(display, button, press, delay);
}
VELTO_X11_FORWARD int XTestFakeKeyEvent(Display* display, unsigned int keycode, Bool press, unsigned long delay) {
    return x11Extensions().XTestFakeKeyEvent(display, keycode, press, delay);
}
VELTO_X11_FORWARD int XTestFakeMotionEvent(Display* display, int screen, int x, int y, unsigned long delay) {
    return x11Extensions().XTestFakeMotionEvent(display, screen, x, y, delay);
}
VELTO_X11_FORWARD Bool XTestQueryExtension(Display* display, int* eventBase, int* errorBase, int* major, int* minor) {
    return x11Extensions().XTestQueryExtension(display, eventBase, errorBase, major, minor);
}
