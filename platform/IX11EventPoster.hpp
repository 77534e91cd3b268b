#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velto {

// One synthesized input event as the media engine builds it: the pointer,
// wheel and key fields a viewer's input turns into, in root-window points.
// Only the fields of its kind are read; click state, deltas and pressure are
// kept so a recording shows what was built, X events have no place for them.
struct SynthesizedInputEvent {
    enum class Kind {
        mouseMoved,
        leftMouseDown,
        leftMouseUp,
        leftMouseDragged,
        rightMouseDown,
        rightMouseUp,
        rightMouseDragged,
        scrollWheel,
        keyDown,
        keyUp,
    };
    enum class Button { left, right };
    // Held modifier keys: command is Mod4, control Control, option Mod1.
    struct Flags {
        bool command = false;
        bool control = false;
        bool option = false;
        bool shift = false;

        bool empty() const { return !command && !control && !option && !shift; }
        bool operator==(const Flags&) const = default;
    };

    Kind kind = Kind::mouseMoved;
    Button button = Button::left;
    double x = 0, y = 0;
    std::int64_t clickState = 1;
    std::int64_t deltaX = 0, deltaY = 0;
    double pressure = 0;
    Flags flags;
    // Wheel 1 (positive is up) and wheel 2 (positive is left), in steps.
    std::int32_t wheelVertical = 0, wheelHorizontal = 0;
    // A key by its Mac virtual key code, used when `text` is empty.
    std::uint16_t keyCode = 0;
    // A key event's one character (UTF-8); empty for a named key.
    std::string text;

    bool operator==(const SynthesizedInputEvent&) const = default;
};

// Where a synthesized event goes. A window or simulator route sends to that
// one window only, so nothing reaches the owner's other programs; only the
// display route goes through the session's own input (XTest).
struct SynthesizedInputDelivery {
    enum class Route { window, display, simulator };

    Route route = Route::display;
    std::uint64_t windowID = 0;  // window and simulator routes
    pid_t pid = 0;               // the window's owner, for the record

    bool operator==(const SynthesizedInputDelivery&) const = default;
};

// Posts synthesized input on the owner's X display. Every call may block on
// the display server: call it from a worker, never from the main actor.
// Calls from several threads are serialised inside.
class IX11EventPoster {
public:
    // The interval within which presses on one spot count as one multi-click.
    static constexpr std::chrono::milliseconds kDoubleClickInterval{500};

    virtual ~IX11EventPoster() = default;

    // True when the display offers XTest, the counterpart of the right to
    // drive other programs' windows.
    virtual bool isTrusted() = 0;
    // Readies what a batch of events needs before the first of them is
    // posted: a receiver that reads one event while the map changes for a
    // later one may never learn of that change, so characters without a key
    // get theirs here, all at once.
    virtual void prepare(const std::vector<SynthesizedInputEvent>& events) = 0;
    // False when the event could not be delivered (no display, a window
    // that is gone, an id beyond 32 bits, a character without a keysym).
    virtual bool post(const SynthesizedInputEvent& event, const SynthesizedInputDelivery& delivery) = 0;
    // Moves the visible pointer to a root-window point.
    virtual void warpPointer(double x, double y) = 0;
};

}  // namespace velto
