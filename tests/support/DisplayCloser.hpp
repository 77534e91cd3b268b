#pragma once

// Include after gtest: Xlib's macros (None, Bool) break gtest's headers.
#include <X11/Xlib.h>

namespace velto::test {

// Closes a test's own connection to an X display, for a std::unique_ptr.
struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

}  // namespace velto::test
