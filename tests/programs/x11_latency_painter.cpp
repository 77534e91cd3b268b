// A counter painted into a 1280x720 window on $DISPLAY, for latency
// measurements: whoever captures the screen reads the counter back and
// compares the time it saw a value with the time the value was painted.
//
//   x11_latency_painter [--interval-ms N]   (default 100)
//
// The window sits at 0,0. The counter starts at 1 and goes up by one every
// N milliseconds. It is drawn in Gray code (value ^ value >> 1) as 16 square
// cells of 64 pixels in a row across the middle of the window, most
// significant bit first, white for 1 and black for 0, on grey; cells this
// large survive any encoder's rounding, and since consecutive values differ
// in one cell, a frame grabbed halfway through a paint still shows either
// the old value or the new one. After the window is shown it writes "READY <window id>"; after
// each value has reached the server (XSync) it writes
// "PAINTED <value> <CLOCK_MONOTONIC nanoseconds>", so a reader on the same
// machine measures against the same clock. It ends on SIGTERM, SIGINT or
// when standard output is closed.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kCells = 16;
constexpr int kCell = 64;
constexpr int kCellsLeft = (kWidth - kCells * kCell) / 2;
constexpr int kCellsTop = (kHeight - kCell) / 2;

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

std::int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int usage() {
    std::fputs("usage: x11_latency_painter [--interval-ms N]\n", stderr);
    return 2;
}

class Painter {
public:
    explicit Painter(Display* display) : display_(display) {
        const int screen = DefaultScreen(display_);
        XSetWindowAttributes attributes{};
        attributes.background_pixel = 0x808080;
        attributes.override_redirect = True;
        window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, kWidth, kHeight, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
        XStoreName(display_, window_, "latency painter");
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        XSelectInput(display_, window_, ExposureMask);
        XMapRaised(display_, window_);
        // The first Expose means the window is on the screen.
        XEvent event;
        XWindowEvent(display_, window_, ExposureMask, &event);
        XSelectInput(display_, window_, NoEventMask);
    }
    ~Painter() {
        XFreeGC(display_, gc_);
        XDestroyWindow(display_, window_);
    }
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    Window window() const { return window_; }

    void paint(std::uint32_t value) {
        const std::uint32_t gray = value ^ (value >> 1);
        for (int bit = 0; bit < kCells; ++bit) {
            const bool set = (gray >> (kCells - 1 - bit)) & 1U;
            XSetForeground(display_, gc_, set ? 0xFFFFFF : 0x000000);
            XFillRectangle(display_, window_, gc_, kCellsLeft + bit * kCell, kCellsTop, kCell, kCell);
        }
        XSync(display_, False);
    }

private:
    Display* display_;
    Window window_;
    GC gc_;
};

}  // namespace

int main(int argc, char** argv) {
    long intervalMs = 100;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--interval-ms") == 0 && i + 1 < argc) {
            intervalMs = std::strtol(argv[++i], nullptr, 10);
        } else {
            return usage();
        }
    }
    if (intervalMs <= 0 || intervalMs > 10'000) return usage();
    std::signal(SIGTERM, requestStop);
    std::signal(SIGINT, requestStop);
    std::signal(SIGPIPE, requestStop);

    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fputs("x11_latency_painter: cannot open the display\n", stderr);
        return 1;
    }
    int status = 0;
    {
        Painter painter(display);
        painter.paint(0);
        std::printf("READY %lu\n", static_cast<unsigned long>(painter.window()));
        std::fflush(stdout);
        // Each value is painted on its own deadline, so a late paint does
        // not push the later ones back.
        const std::int64_t interval = intervalMs * 1'000'000;
        std::int64_t next = monotonicNanoseconds() + interval;
        for (std::uint32_t value = 1; !stopRequested; ++value) {
            const timespec at{static_cast<time_t>(next / 1'000'000'000), static_cast<long>(next % 1'000'000'000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0 && !stopRequested) {
            }
            if (stopRequested) break;
            painter.paint(value & 0xFFFFU);
            if (std::printf("PAINTED %u %lld\n", value & 0xFFFFU, static_cast<long long>(monotonicNanoseconds())) < 0 ||
                std::fflush(stdout) != 0) {
                status = stopRequested ? 0 : 1;
                break;
            }
            next += interval;
        }
    }
    XCloseDisplay(display);
    return status;
}
