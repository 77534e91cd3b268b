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

#define VELTO_X11_EXTENSION_FUNCTIONS(X)                                                                    \
    X("libXcomposite.so.1", XCompositeNameWindowPixmap) X("libXcomposite.so.1", XCompositeQueryExtension)  \
    X("libXcomposite.so.1", XCompositeQueryVersion) X("libXcomposite.so.1", XCompositeRedirectWindow)      \
    X("libXcomposite.so.1", XCompositeUnredirectWindow)                                                    \
    X("libXdamage.so.1", XDamageCreate) X("libXdamage.so.1", XDamageDestroy)                               \
    X("libXdamage.so.1", XDamageQueryExtension) X("libXdamage.so.1", XDamageQueryVersion)                  \
    X("libXdamage.so.1", XDamageSubtract)                                                                  \
    X("libXfixes.so.3", XFixesGetCursorImage) X("libXfixes.so.3", XFixesQueryExtension)                    \
    X("libXfixes.so.3", XFixesQueryVersion)                                                                \
    X("libXrandr.so.2", XRRFreeMonitors) X("libXrandr.so.2", XRRGetMonitors)                               \
    X("libXrandr.so.2", XRRQueryExtension) X("libXrandr.so.2", XRRQueryVersion)                            \
    X("libXext.so.6", XShmAttach) X("libXext.so.6", XShmCreateImage) X("libXext.so.6", XShmDetach)         \
    X("libXext.so.6", XShmGetImage) X("libXext.so.6", XShmQueryVersion)                                    \
    X("libXtst.so.6", XTestFakeButtonEvent) X("libXtst.so.6", XTestFakeKeyEvent)                           \
    X("libXtst.so.6", XTestFakeMotionEvent) X("libXtst.so.6", XTestQueryExtension)

#define VELTO_X11_EXTENSION_POINTER(file, name) decltype(&::name) name = nullptr;
    VELTO_X11_EXTENSION_FUNCTIONS(VELTO_X11_EXTENSION_POINTER)
#undef VELTO_X11_EXTENSION_POINTER

private:
    X11ExtensionLibraries();
};

}  // namespace velto
