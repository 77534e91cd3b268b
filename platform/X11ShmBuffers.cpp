#include "platform/X11ShmBuffers.hpp"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "platform/X11ErrorTrap.hpp"
#include "platform/X11CaptureError.hpp"

namespace velto {

// The memory outlives the slot that made it while a consumer still reads it.
struct X11ShmBuffers::Segment {
    XShmSegmentInfo info{};
    std::atomic<bool> leased{false};

    ~Segment() {
        if (info.shmaddr) ::shmdt(info.shmaddr);
    }
};

X11ShmBuffers::X11ShmBuffers(Display* display, Visual* visual, int depth, X11ErrorTrap& trap)
    : display_(display), visual_(visual), depth_(depth), trap_(trap) {}

X11ShmBuffers::~X11ShmBuffers() {
    for (Slot& slot : slots_) discard(slot);
}

XImage* X11ShmBuffers::acquire(int width, int height) {
    const auto isFree = [](const Slot& slot) {
        return !slot.segment || !slot.segment->leased.load(std::memory_order_acquire);
    };
    for (Slot& slot : slots_) {
        if (isFree(slot) && slot.image && slot.image->width == width && slot.image->height == height) {
            return slot.image;
        }
    }
    for (Slot& slot : slots_) {
        if (!isFree(slot)) continue;
        discard(slot);
        create(slot, width, height);
        return slot.image;
    }
    return nullptr;
}

std::shared_ptr<const std::uint8_t> X11ShmBuffers::lease(XImage* image) {
    for (Slot& slot : slots_) {
        if (slot.image != image) continue;
        std::shared_ptr<Segment> segment = slot.segment;
        segment->leased.store(true, std::memory_order_relaxed);
        const auto* pixels = reinterpret_cast<const std::uint8_t*>(segment->info.shmaddr);
        // The deleter keeps the segment mapped until the consumer is done.
        return std::shared_ptr<const std::uint8_t>(
            pixels, [segment](const std::uint8_t*) { segment->leased.store(false, std::memory_order_release); });
    }
    return nullptr;
}

void X11ShmBuffers::discard(Slot& slot) {
    if (slot.image) {
        XShmDetach(display_, &slot.segment->info);
        slot.image->data = nullptr;  // shared memory, not Xlib's to free
        XDestroyImage(slot.image);
        slot.image = nullptr;
    }
    slot.segment.reset();
}

void X11ShmBuffers::create(Slot& slot, int width, int height) {
    auto segment = std::make_shared<Segment>();
    XImage* image = XShmCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr,
                                    &segment->info, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image) throw X11CaptureError::unsupported("the X display cannot make a shared-memory image");
    if (image->bits_per_pixel != 32 || image->red_mask != 0xff0000 || image->green_mask != 0xff00 ||
        image->blue_mask != 0xff || image->byte_order != LSBFirst) {
        XDestroyImage(image);
        throw X11CaptureError::unsupported("the X display's pixel format is not 32-bit BGRX");
    }
    const auto bytes = static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(height);
    segment->info.shmid = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    void* address = segment->info.shmid < 0 ? reinterpret_cast<void*>(-1) : ::shmat(segment->info.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        if (segment->info.shmid >= 0) ::shmctl(segment->info.shmid, IPC_RMID, nullptr);
        XDestroyImage(image);
        throw X11CaptureError::unsupported("no shared memory for a capture buffer");
    }
    segment->info.shmaddr = image->data = static_cast<char*>(address);
    segment->info.readOnly = False;
    XShmAttach(display_, &segment->info);
    XSync(display_, False);
    // Marked for removal at once: the kernel frees it when the last of the
    // server and us lets go, even if this process dies.
    ::shmctl(segment->info.shmid, IPC_RMID, nullptr);
    if (trap_.take() || trap_.lost()) {
        image->data = nullptr;
        XDestroyImage(image);
        throw X11CaptureError::unsupported("the X display cannot share memory with this process");
    }
    slot.segment = std::move(segment);
    slot.image = image;
}

}  // namespace velto
