#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

namespace velto {

// The X extension libraries capture and input use (Composite, Damage,
// XFixes, RandR, MIT-SHM from Xext, XTest), opened together the first time
// one of their functions is called rather than when the host starts, where
// loading and binding six libraries the window never needs delayed its
// first frame. libX11 itself stays linked: Qt's X11 platform maps it anyway.
//
// Nothing calls through this class: the capture and input code call the
// extension functions by their own names, and each is defined in
// X11ExtensionLibraries.cpp as a hidden forward to the function found
// here. When a library cannot be opened the process ends with the loader's
// reason, as it did at start when they were linked.
class X11ExtensionLibraries {
public:
    static const X11ExtensionLibraries& get();

#define VELTO_X11_EXTENSION_FUNCTIONS(X)                                                                     \
    X(composite, XCompositeNameWindowPixmap) X(composite, XCompositeQueryExtension)                          \
    X(composite, XCompositeQueryVersion) X(composite, XCompositeRedirectWindow)                              \
    X(composite, XCompositeUnredirectWindow)                                                                 \
    X(damage, XDamageCreate) X(damage, XDamageDestroy) X(damage, XDamageQueryExtension)                      \
    X(damage, XDamageQueryVersion) X(damage, XDamageSubtract)                                                \
    X(fixes, XFixesGetCursorImage) X(fixes, XFixesQueryExtension) X(fixes, XFixesQueryVersion)               \
    X(randr, XRRFreeMonitors) X(randr, XRRGetMonitors) X(randr, XRRQueryExtension) X(randr, XRRQueryVersion) \
    X(xext, XShmAttach) X(xext, XShmCreateImage) X(xext, XShmDetach) X(xext, XShmGetImage)                   \
    X(xext, XShmQueryVersion)                                                                                \
    X(xtest, XTestFakeButtonEvent) X(xtest, XTestFakeKeyEvent) X(xtest, XTestFakeMotionEvent)                \
    X(xtest, XTestQueryExtension)

#define VELTO_X11_EXTENSION_POINTER(library, name) decltype(&::name) name = nullptr;
    VELTO_X11_EXTENSION_FUNCTIONS(VELTO_X11_EXTENSION_POINTER)
#undef VELTO_X11_EXTENSION_POINTER

private:
    X11ExtensionLibraries();
};

}  // namespace velto
