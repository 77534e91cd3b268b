#include "platform/X11ErrorTrap.hpp"

#include <atomic>
#include <mutex>

namespace velto {
namespace {

using ErrorHandler = int (*)(Display*, XErrorEvent*);

thread_local X11ErrorTrap* currentTrap = nullptr;

// The handler we replaced, for threads without a trap. Never Xlib's default.
std::atomic<ErrorHandler> previousHandler{nullptr};

}  // namespace

X11ErrorTrap::X11ErrorTrap() : outer_(currentTrap) {
    install();
    currentTrap = this;
}

X11ErrorTrap::~X11ErrorTrap() { currentTrap = outer_; }

int X11ErrorTrap::quietIOError(Display*) { return 0; }

void X11ErrorTrap::install() {
    // Xlib serialises handler changes, but reading the current handler takes
    // two calls; this lock keeps our own installs from interleaving.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const ErrorHandler current = XSetErrorHandler(nullptr);  // puts Xlib's default back
    const ErrorHandler standard = XSetErrorHandler(current);
    if (current != &X11ErrorTrap::onError) {
        previousHandler.store(current == standard ? nullptr : current);
        XSetErrorHandler(&X11ErrorTrap::onError);
    }
    // The per-connection exit handler decides what a loss means; the global
    // one only has to stay quiet. One another layer set is kept.
    const auto currentIO = XSetIOErrorHandler(nullptr);
    const auto standardIO = XSetIOErrorHandler(currentIO);
    if (currentIO == standardIO) XSetIOErrorHandler(quietIOError);
}

void X11ErrorTrap::watch(Display* display) { XSetIOErrorExitHandler(display, &X11ErrorTrap::onLost, this); }

std::optional<XErrorEvent> X11ErrorTrap::take() {
    std::optional<XErrorEvent> first = first_;
    first_.reset();
    return first;
}

int X11ErrorTrap::onError(Display* display, XErrorEvent* event) {
    if (X11ErrorTrap* trap = currentTrap) {
        if (!trap->first_) trap->first_ = *event;
        return 0;
    }
    if (const ErrorHandler previous = previousHandler.load()) return previous(display, event);
    return 0;
}

void X11ErrorTrap::onLost(Display*, void* trap) { static_cast<X11ErrorTrap*>(trap)->lost_ = true; }

}  // namespace velto
