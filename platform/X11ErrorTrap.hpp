#pragma once

#include <X11/Xlib.h>

#include <optional>

namespace velto {

// Keeps X protocol errors and a lost server from ending the process. Xlib's
// own handlers print and exit; a host serving many clients must instead turn
// a window that vanished, or a display server that went away, into an error
// of the one capture that used it.
//
// install() puts one process-wide error handler in place (again, should
// another layer have replaced it since). Errors on a thread that holds a
// trap are recorded in that trap; errors on other threads go to the handler
// that was there before, unless that was Xlib's exiting default, in which
// case they are dropped.
//
// A trap belongs to the one thread that uses its connection: Xlib calls the
// error handler on the thread that reads the reply.
class X11ErrorTrap {
public:
    // Installs the handlers and makes this trap the calling thread's.
    X11ErrorTrap();
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

    static void install();

    // An I/O error handler that leaves the lost connection to the code that
    // watches it, where Xlib's own would print first.
    static int quietIOError(Display* display);

    // Makes a lost connection mark this trap instead of ending the process.
    void watch(Display* display);

    // The first error recorded since the last take(), and forgets it.
    std::optional<XErrorEvent> take();
    bool lost() const { return lost_; }

private:
    static int onError(Display* display, XErrorEvent* event);
    static void onLost(Display* display, void* trap);

    std::optional<XErrorEvent> first_;
    bool lost_ = false;
    X11ErrorTrap* outer_;
};

}  // namespace velto
