#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/IX11EventPoster.hpp"

namespace velto {

// Posts synthesized input on an X display. Window and simulator routes use
// XSendEvent to the one window (the receiver sees the events as sent, and
// nothing else on the desktop sees them); the display route uses XTest, as
// the owner's own devices would, with XWarpPointer for the visible pointer.
//
// Keys: named keys by their keysyms; any other character through a keycode
// the keyboard map leaves empty, mapped to that character for the event.
// The map keeps the character until its spare is needed again, because a
// receiver turns a key event into a symbol only when it reads it, so a map
// restored at once would hand it the wrong one. For the same reason every
// empty keycode is a spare and the one typed longest ago is lent next: a
// receiver may lag behind by nearly as many other characters as there are
// spares before one it has yet to read changes under it.
//
// Events sent to a window carry the server's time of sending, as the
// server's own would: receivers tell a double click from two single ones by
// the time between the presses (and a time of 0 on every press would make
// each press after the first a multi-click).
//
// One connection, opened on first use and again after the server went away.
class X11EventPoster final : public IX11EventPoster {
public:
    // displayName: the X display (":1"); empty means $DISPLAY.
    explicit X11EventPoster(std::string displayName = {});
    ~X11EventPoster() override;
    X11EventPoster(const X11EventPoster&) = delete;
    X11EventPoster& operator=(const X11EventPoster&) = delete;

    bool isTrusted() override;
    void prepare(const std::vector<SynthesizedInputEvent>& events) override;
    bool post(const SynthesizedInputEvent& event, const SynthesizedInputDelivery& delivery) override;
    void warpPointer(double x, double y) override;

    // The X keysym of a Mac virtual key code; none for a code without one.
    static std::optional<unsigned long> keysymForKeyCode(std::uint16_t keyCode);
    // The keysyms a one-character text types, one per code point.
    static std::vector<unsigned long> keysymsForText(const std::string& text);
    // Wheel steps posted for one event on one axis, at most this many: a
    // single message must not keep the display server busy.
    static constexpr std::int32_t kMaxWheelSteps = 64;

private:
    struct Connection;

    Connection* connect();

    std::mutex mutex_;
    std::string displayName_;
    std::unique_ptr<Connection> connection_;
};

}  // namespace velto
