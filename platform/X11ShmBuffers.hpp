#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace velto {

class X11ErrorTrap;

// Two shared-memory images that the server fills with XShmGetImage, reused
// frame after frame. A filled image is handed out as a lease on its pixels;
// while both are leased there is no image to fill, so a slow consumer costs
// skipped frames, never memory. Belongs to the thread of its connection.
class X11ShmBuffers {
public:
    X11ShmBuffers(Display* display, Visual* visual, int depth, X11ErrorTrap& trap);
    ~X11ShmBuffers();
    X11ShmBuffers(const X11ShmBuffers&) = delete;
    X11ShmBuffers& operator=(const X11ShmBuffers&) = delete;

    // An image of that size that nobody holds, or null when both are held.
    // Throws an Error when the server cannot share memory with us.
    XImage* acquire(int width, int height);

    // The pixels of an image acquire returned, which stay unchanged until
    // the last copy of the pointer goes away.
    std::shared_ptr<const std::uint8_t> lease(XImage* image);

private:
    struct Segment;
    struct Slot {
        std::shared_ptr<Segment> segment;
        XImage* image = nullptr;
    };

    void discard(Slot& slot);
    void create(Slot& slot, int width, int height);

    Display* display_;
    Visual* visual_;
    int depth_;
    X11ErrorTrap& trap_;
    std::array<Slot, 2> slots_;
};

}  // namespace velto
