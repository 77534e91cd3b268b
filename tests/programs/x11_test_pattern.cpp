// A test pattern client for capture tests: one window on $DISPLAY showing
// eight full-intensity colour bars (white, yellow, cyan, green, magenta,
// red, blue, black, left to right) under a strip of 16 cells that shows a
// frame counter in binary (most significant cell first, white for 1).
//
//   x11_test_pattern [--title T] [--class C] [--instance I] [--pid N]
//                    [--geometry WxH+X+Y] [--fps F]
//
// The title goes to _NET_WM_NAME and WM_NAME, the class and instance to
// WM_CLASS, and N (default: this process) to _NET_WM_PID, so a test can make
// the window look like the app it needs. With --fps the counter advances F
// times a second; without it the picture stays still, for idle tests.
//
// Commands, one a line on standard input:
//   move X Y   moves the window
//   cover      shows a grey window over the pattern window's place
//   uncover    hides it again
//   step       advances the counter once
//   close      destroys the window
//   reopen     makes a new window like the closed one (a new window id)
//   quit       ends the program (so does the end of the input)
// Each change that a test waits for is announced on standard output once the
// server has it: "READY <window id>" after a window is shown, "MOVED",
// "COVERED", "UNCOVERED", "STEP <counter>" and "CLOSED".

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace {

struct Options {
    std::string title = "Test Pattern";
    std::string wmClass = "TestPattern";
    std::string instance = "x11_test_pattern";
    long pid = static_cast<long>(::getpid());
    int x = 0, y = 0;
    unsigned width = 320, height = 240;
    int fps = 0;
};

constexpr std::array<unsigned long, 8> kBars{0xffffff, 0xffff00, 0x00ffff, 0x00ff00,
                                             0xff00ff, 0xff0000, 0x0000ff, 0x000000};
constexpr int kCounterCells = 16;
constexpr unsigned long kGrey = 0x808080;

Options parse(int argc, char** argv) {
    Options options;
    for (int at = 1; at + 1 < argc; at += 2) {
        const std::string name = argv[at], value = argv[at + 1];
        if (name == "--title") options.title = value;
        else if (name == "--class") options.wmClass = value;
        else if (name == "--instance") options.instance = value;
        else if (name == "--pid") options.pid = std::stol(value);
        else if (name == "--fps") options.fps = std::stoi(value);
        else if (name == "--geometry") {
            char plusX = 0, plusY = 0;
            std::istringstream in(value);
            char times = 0;
            in >> options.width >> times >> options.height >> plusX >> options.x >> plusY >> options.y;
        }
    }
    return options;
}

class Pattern {
public:
    Pattern(Display* display, Options options) : display_(display), options_(std::move(options)) {}

    void open() {
        const int screen = DefaultScreen(display_);
        window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), options_.x, options_.y, options_.width,
                                      options_.height, 0, 0, 0);
        XClassHint hint{options_.instance.data(), options_.wmClass.data()};
        XSetClassHint(display_, window_, &hint);
        const Atom utf8 = atom("UTF8_STRING");
        for (const Atom property : {static_cast<Atom>(XA_WM_NAME), atom("_NET_WM_NAME")}) {
            XChangeProperty(display_, window_, property, utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(options_.title.data()),
                            static_cast<int>(options_.title.size()));
        }
        XChangeProperty(display_, window_, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&options_.pid), 1);
        // Where the test asked, not where a window manager would choose.
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.x = options_.x;
        hints.y = options_.y;
        hints.width = static_cast<int>(options_.width);
        hints.height = static_cast<int>(options_.height);
        XSetWMNormalHints(display_, window_, &hints);
        Atom deleteWindow = atom("WM_DELETE_WINDOW");
        XSetWMProtocols(display_, window_, &deleteWindow, 1);
        XSelectInput(display_, window_, StructureNotifyMask);
        paint();
        XMapWindow(display_, window_);
        waitFor(MapNotify);
        announce("READY " + std::to_string(window_));
    }

    void close() {
        if (!window_) return;
        XDestroyWindow(display_, window_);
        waitFor(DestroyNotify);
        window_ = 0;
        announce("CLOSED");
    }

    void move(int x, int y) {
        if (!window_) return;
        options_.x = x;
        options_.y = y;
        XMoveWindow(display_, window_, x, y);
        XSync(display_, False);
        announce("MOVED");
    }

    void cover() {
        if (!window_) return;
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
        if (!cover_) {
            XSetWindowAttributes attributes{};
            attributes.override_redirect = True;
            attributes.background_pixel = kGrey;
            cover_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, options_.width, options_.height, 0,
                                   CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel,
                                   &attributes);
        }
        XMoveWindow(display_, cover_, x, y);
        XMapRaised(display_, cover_);
        XSync(display_, False);
        announce("COVERED");
    }

    void uncover() {
        if (cover_) XUnmapWindow(display_, cover_);
        XSync(display_, False);
        announce("UNCOVERED");
    }

    void step(bool quiet = false) {
        ++counter_;
        if (window_) paint();
        if (!quiet) announce("STEP " + std::to_string(counter_));
    }

    // Handles the window manager's close request like the close command.
    void handle(const XEvent& event) {
        if (event.type == ClientMessage && event.xclient.window == window_ &&
            static_cast<Atom>(event.xclient.data.l[0]) == atom("WM_DELETE_WINDOW")) {
            close();
        }
    }

private:
    Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

    // The picture is the window's background, so the server paints it into
    // every part that becomes visible, and into a capture's pixmap.
    void paint() {
        const Pixmap picture = XCreatePixmap(display_, window_, options_.width, options_.height,
                                             static_cast<unsigned>(DefaultDepth(display_, DefaultScreen(display_))));
        const GC gc = XCreateGC(display_, picture, 0, nullptr);
        const unsigned strip = options_.height / 8;
        const unsigned barWidth = options_.width / kBars.size();
        for (std::size_t at = 0; at < kBars.size(); ++at) {
            XSetForeground(display_, gc, kBars[at]);
            XFillRectangle(display_, picture, gc, static_cast<int>(at * barWidth), static_cast<int>(strip),
                           at + 1 == kBars.size() ? options_.width - at * barWidth : barWidth, options_.height - strip);
        }
        const unsigned cellWidth = options_.width / kCounterCells;
        for (int cell = 0; cell < kCounterCells; ++cell) {
            const bool set = (counter_ >> (kCounterCells - 1 - cell)) & 1u;
            XSetForeground(display_, gc, set ? 0xffffff : 0x000000);
            XFillRectangle(display_, picture, gc, static_cast<int>(cell * cellWidth), 0, cellWidth, strip);
        }
        XFreeGC(display_, gc);
        XSetWindowBackgroundPixmap(display_, window_, picture);
        XFreePixmap(display_, picture);
        XClearWindow(display_, window_);
        XSync(display_, False);
    }

    void waitFor(int type) {
        XEvent event{};
        do {
            XWindowEvent(display_, window_, StructureNotifyMask, &event);
        } while (event.type != type);
    }

    static void announce(const std::string& line) { std::cout << line << std::endl; }

    Display* display_;
    Options options_;
    Window window_ = 0;
    Window cover_ = 0;
    unsigned counter_ = 0;
};

// Runs one command; false for quit.
bool command(Pattern& pattern, const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "move") {
        int x = 0, y = 0;
        in >> x >> y;
        pattern.move(x, y);
    } else if (verb == "cover") {
        pattern.cover();
    } else if (verb == "uncover") {
        pattern.uncover();
    } else if (verb == "step") {
        pattern.step();
    } else if (verb == "close") {
        pattern.close();
    } else if (verb == "reopen") {
        pattern.close();
        pattern.open();
    } else if (verb == "quit") {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::cerr << "x11_test_pattern: cannot open the display\n";
        return 1;
    }
    const Options options = parse(argc, argv);
    Pattern pattern(display, options);
    pattern.open();
    using Clock = std::chrono::steady_clock;
    const auto interval = options.fps > 0 ? std::chrono::milliseconds(1000 / options.fps) : std::chrono::milliseconds(0);
    auto nextStep = Clock::now() + interval;
    std::string pending;
    for (bool running = true; running;) {
        while (XPending(display) > 0) {
            XEvent event{};
            XNextEvent(display, &event);
            pattern.handle(event);
        }
        int wait = -1;
        if (options.fps > 0) {
            wait = static_cast<int>(std::max<long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(nextStep - Clock::now()).count()));
        }
        pollfd ready[] = {{STDIN_FILENO, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
        ::poll(ready, 2, wait);
        if (options.fps > 0 && Clock::now() >= nextStep) {
            pattern.step(true);
            nextStep += interval;
        }
        if (ready[0].revents == 0) continue;
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto newline = pending.find('\n'); running && newline != std::string::npos; newline = pending.find('\n')) {
            running = command(pattern, pending.substr(0, newline));
            pending.erase(0, newline + 1);
        }
    }
    XCloseDisplay(display);
    return 0;
}
