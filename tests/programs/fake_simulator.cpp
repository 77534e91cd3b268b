// The simulator app's stand-in, started through the "Simulator" desktop
// entry that tests install: an X client on $DISPLAY with one window per booted
// device of the stand-in simulator tool's table
// ($VELTO_SIM_STANDIN_DIR/devices.json, see xcrun.cpp). Each window has
// WM_CLASS "Simulator" / "Simulator", the title "<name> — <runtime>" (for
// instance "iPhone 15 — iOS 17.2") as UTF-8 in both _NET_WM_NAME and WM_NAME,
// and _NET_WM_PID with WM_CLIENT_MACHINE.
//
// Each window looks like the simulator app's: grey chrome around the device's
// screen, filled with the device's colour (the one the simulator tool's
// stand-in paints its display with: the first three bytes of the SHA-256 of
// the udid). The screen lies where a capture expects it (screenRect below),
// shaped like the device type's main screen (SimulatorScreens.hpp), so a
// crop to it holds no chrome.
//
// It follows the table through inotify: a device booted later gets a window,
// a device shut down loses its own. WM_DELETE_WINDOW closes that one window;
// its device stays booted and gets a window again only once it has been shut
// down and booted. SIGTERM or SIGINT ends the program.
//
// Each pointer and key event its windows receive is appended as one line to
// $VELTO_SIM_STANDIN_DIR/simulator-input.log: "INPUT <kind> <details>
// synthetic=YES" for an event another client sent (XSendEvent) and
// "synthetic=NO" for one that came from the server's own devices (XTest
// included), so tests see which road input took.
//
// Once its windows and their properties are on the server after each change
// it announces how many windows it shows, as a line "READY <n>" on standard
// output and appended to $VELTO_SIM_STANDIN_DIR/simulator.log (for a copy
// started by the host, whose output nobody reads), so tests wait for that
// line instead of sleeping.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <array>
#include <cmath>

#include <nlohmann/json.hpp>

#include "support/SimulatorScreens.hpp"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
struct BootedDevice {
    std::string name;
    std::string title;
};
// udid -> device
using BootedDevices = std::map<std::string, BootedDevice>;

constexpr unsigned kWindowWidth = 240;
constexpr unsigned kWindowHeight = 480;
constexpr const char* kTableName = "devices.json";
constexpr unsigned long kChromeGrey = 0x808080;
constexpr long kInputMask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask | KeyReleaseMask;

// Rectangles with the origin at the bottom left, y upwards, as a capture
// measures the device screen inside a simulator window.
struct Rect {
    double x, y, width, height;
};

// Where the device screen lies in a W x H window for a gw x gh screen: below
// a title strip, inside thin side, top and bottom bezels, with the screen's
// own aspect, centred across when the space is wider than the screen.
Rect screenRect(double W, double H, double gw, double gh) {
    if (W <= 2 || H <= 2) return Rect{0, 0, W, H};
    const double strip = std::clamp(0.066 * H, 38.0, 88.0);
    const double H1 = std::max(2.0, H - strip);
    const double ix = std::min(0.13 * W, std::max(6.0, 0.034 * W));
    const double iy = std::min(0.025 * H1, std::max(2.0, 0.008 * H1));
    const double t = std::min(0.09 * H1, std::max(7.0, 0.038 * H1));
    const Rect inner{ix, iy, std::max(2.0, W - 2 * ix), std::max(2.0, H1 - t - iy)};
    const double aspect = gw / std::max(1.0, gh);
    const bool wider = inner.height <= 1 ? inner.width > aspect : inner.width / inner.height > aspect;
    if (wider) {
        const double width = aspect * inner.height;
        return Rect{inner.x + inner.width / 2 - width / 2, inner.y, width, inner.height};
    }
    return Rect{inner.x, inner.y, inner.width, inner.width / std::max(0.01, aspect)};
}


// "com.apple.CoreSimulator.SimRuntime.iOS-17-2" -> "iOS 17.2"
std::string runtimeLabel(const std::string& key) {
    std::string label = key.substr(key.rfind('.') + 1);
    const auto dash = label.find('-');
    if (dash == std::string::npos) return label;
    label[dash] = ' ';
    std::replace(label.begin() + static_cast<std::ptrdiff_t>(dash), label.end(), '-', '.');
    return label;
}

// The booted devices of the table; none while it is missing, and nothing when
// it cannot be read as a whole (the stand-in replaces it by a rename, so that
// is a test writing it in place; its closing write brings another event).
std::optional<BootedDevices> bootedDevices(const fs::path& table) {
    std::ifstream in(table);
    if (!in) return BootedDevices{};
    try {
        const Json parsed = Json::parse(in);
        BootedDevices booted;
        for (const auto& [runtime, devices] : parsed.at("devices").items()) {
            for (const Json& device : devices) {
                if (device.value("state", "") != "Booted") continue;
                const std::string name = device.value("name", "");
                booted[device.at("udid").get<std::string>()] =
                    BootedDevice{name, name + " \xE2\x80\x94 " + runtimeLabel(runtime)};
            }
        }
        return booted;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

class SimulatorWindows {
public:
    explicit SimulatorWindows(Display* display)
        : display_(display),
          protocols_(XInternAtom(display, "WM_PROTOCOLS", False)),
          deleteWindow_(XInternAtom(display, "WM_DELETE_WINDOW", False)),
          netWmName_(XInternAtom(display, "_NET_WM_NAME", False)),
          netWmPid_(XInternAtom(display, "_NET_WM_PID", False)),
          utf8String_(XInternAtom(display, "UTF8_STRING", False)) {}
    ~SimulatorWindows() {
        for (const auto& [udid, window] : windows_) XDestroyWindow(display_, window);
        XSync(display_, False);
    }
    SimulatorWindows(const SimulatorWindows&) = delete;
    SimulatorWindows& operator=(const SimulatorWindows&) = delete;

    // Shows a window for each booted device and none for the others.
    void follow(const BootedDevices& booted) {
        for (auto it = windows_.begin(); it != windows_.end();) {
            if (booted.contains(it->first)) {
                ++it;
                continue;
            }
            XDestroyWindow(display_, it->second);
            it = windows_.erase(it);
        }
        std::erase_if(closed_, [&](const std::string& udid) { return !booted.contains(udid); });
        for (const auto& [udid, device] : booted) {
            if (!windows_.contains(udid) && !closed_.contains(udid)) windows_[udid] = open(udid, device);
        }
        XSync(display_, False);
    }

    // Closes the window a WM_DELETE_WINDOW request names; true when it did.
    bool handle(const XEvent& event) {
        if (event.type != ClientMessage || event.xclient.message_type != protocols_ || event.xclient.format != 32 ||
            static_cast<Atom>(event.xclient.data.l[0]) != deleteWindow_) {
            return false;
        }
        const auto it = std::find_if(windows_.begin(), windows_.end(),
                                     [&](const auto& entry) { return entry.second == event.xclient.window; });
        if (it == windows_.end()) return false;
        XDestroyWindow(display_, it->second);
        closed_.insert(it->first);
        windows_.erase(it);
        XSync(display_, False);
        return true;
    }

    std::size_t count() const { return windows_.size(); }

private:
    Window open(const std::string& udid, const BootedDevice& device) {
        const std::string& title = device.title;
        const int screen = DefaultScreen(display_);
        const Window window = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, kWindowWidth, kWindowHeight, 0,
                                                  BlackPixel(display_, screen), WhitePixel(display_, screen));
        char name[] = "Simulator";
        char appClass[] = "Simulator";
        XClassHint classHint{name, appClass};
        XSetClassHint(display_, window, &classHint);
        for (const Atom property : {static_cast<Atom>(XA_WM_NAME), netWmName_}) {
            XChangeProperty(display_, window, property, utf8String_, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
        }
        const long pid = ::getpid();
        XChangeProperty(display_, window, netWmPid_, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        setClientMachine(window);
        Atom deleteWindow = deleteWindow_;
        XSetWMProtocols(display_, window, &deleteWindow, 1);
        XSelectInput(display_, window, kInputMask);
        paint(window, udid, device.name);
        XMapWindow(display_, window);
        return window;
    }

    // The picture is the window's background, so the server paints it
    // whenever any part shows, also into a capture's own copy of the window.
    void paint(Window window, const std::string& udid, const std::string& name) {
        const int screen = DefaultScreen(display_);
        const Pixmap picture = XCreatePixmap(display_, window, kWindowWidth, kWindowHeight,
                                             static_cast<unsigned>(DefaultDepth(display_, screen)));
        const GC gc = XCreateGC(display_, picture, 0, nullptr);
        XSetForeground(display_, gc, kChromeGrey);
        XFillRectangle(display_, picture, gc, 0, 0, kWindowWidth, kWindowHeight);
        const auto size = velto::test::simulatorMainScreen(name).value_or(std::pair{kWindowWidth, kWindowHeight});
        const Rect device = screenRect(kWindowWidth, kWindowHeight, size.first, size.second);
        // Rounded outwards: a crop that rounds either way finds no grey.
        const double left = std::floor(device.x), right = std::ceil(device.x + device.width);
        const double top = std::floor(kWindowHeight - (device.y + device.height));
        const double bottom = std::ceil(kWindowHeight - device.y);
        XSetForeground(display_, gc, velto::test::simulatorDeviceColour(udid));
        XFillRectangle(display_, picture, gc, static_cast<int>(left), static_cast<int>(top),
                       static_cast<unsigned>(right - left), static_cast<unsigned>(bottom - top));
        XFreeGC(display_, gc);
        XSetWindowBackgroundPixmap(display_, window, picture);
        XFreePixmap(display_, picture);
    }

    // _NET_WM_PID names a process on the machine WM_CLIENT_MACHINE names.
    void setClientMachine(Window window) {
        char host[HOST_NAME_MAX + 1] = {};
        if (::gethostname(host, sizeof host - 1) != 0) return;
        char* names[] = {host};
        XTextProperty machine;
        if (!XStringListToTextProperty(names, 1, &machine)) return;
        XSetWMClientMachine(display_, window, &machine);
        XFree(machine.value);
    }

    Display* display_;
    Atom protocols_;
    Atom deleteWindow_;
    Atom netWmName_;
    Atom netWmPid_;
    Atom utf8String_;
    std::map<std::string, Window> windows_;
    // Devices whose window was closed while they stayed booted.
    std::set<std::string> closed_;
};

// One line for a pointer or key event; none for any other event.
std::optional<std::string> describeInput(XEvent& event) {
    std::string line;
    switch (event.type) {
        case ButtonPress:
        case ButtonRelease:
            line = std::string(event.type == ButtonPress ? "ButtonPress" : "ButtonRelease") +
                   " button=" + std::to_string(event.xbutton.button) + " x=" + std::to_string(event.xbutton.x) +
                   " y=" + std::to_string(event.xbutton.y) + " state=" + std::to_string(event.xbutton.state);
            break;
        case MotionNotify:
            line = "MotionNotify x=" + std::to_string(event.xmotion.x) + " y=" + std::to_string(event.xmotion.y) +
                   " state=" + std::to_string(event.xmotion.state);
            break;
        case KeyPress:
        case KeyRelease: {
            KeySym symbol = NoSymbol;
            char text[32] = {};
            XLookupString(&event.xkey, text, sizeof text - 1, &symbol, nullptr);
            const char* name = symbol != NoSymbol ? XKeysymToString(symbol) : nullptr;
            line = std::string(event.type == KeyPress ? "KeyPress" : "KeyRelease") +
                   " keycode=" + std::to_string(event.xkey.keycode) + " keysym=" + (name ? name : "NoSymbol") +
                   " state=" + std::to_string(event.xkey.state);
            break;
        }
        default:
            return std::nullopt;
    }
    return "INPUT " + line + " synthetic=" + (event.xany.send_event ? "YES" : "NO") + "\n";
}

void logInput(const fs::path& folder, XEvent& event) {
    if (const auto line = describeInput(event)) std::ofstream(folder / "simulator-input.log", std::ios::app) << *line;
}

void announce(const fs::path& folder, std::size_t windows) {
    const std::string line = "READY " + std::to_string(windows) + "\n";
    std::cout << line << std::flush;
    std::ofstream(folder / "simulator.log", std::ios::app) << line;
}

// Drains the inotify events; true when one was about the table.
bool tableChanged(int inotifyFd) {
    bool changed = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t length = ::read(inotifyFd, buffer, sizeof buffer);
        if (length <= 0) return changed;
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            if (event->len > 0 && std::string(event->name) == kTableName) changed = true;
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

}  // namespace

int main() {
    const char* folderText = std::getenv("VELTO_SIM_STANDIN_DIR");
    if (!folderText || !*folderText) {
        std::cerr << "VELTO_SIM_STANDIN_DIR is not set\n";
        return 2;
    }
    const fs::path folder(folderText);
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) {
        std::cerr << "fake_simulator: cannot open the display\n";
        return 1;
    }
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGTERM);
    sigaddset(&endSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &endSignals, nullptr);
    const int signalFd = ::signalfd(-1, &endSignals, SFD_CLOEXEC);
    const int inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // Watched before the first read, so no change between the two is missed.
    if (signalFd < 0 || inotifyFd < 0 || ::inotify_add_watch(inotifyFd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
        std::cerr << "fake_simulator: cannot watch " << folder << '\n';
        return 1;
    }
    {
        SimulatorWindows windows(display.get());
        const auto refresh = [&] {
            if (const auto booted = bootedDevices(folder / kTableName)) windows.follow(*booted);
            announce(folder, windows.count());
        };
        refresh();
        for (;;) {
            while (XPending(display.get()) > 0) {
                XEvent event;
                XNextEvent(display.get(), &event);
                if (windows.handle(event)) announce(folder, windows.count());
                logInput(folder, event);
            }
            pollfd ready[] = {{ConnectionNumber(display.get()), POLLIN, 0}, {inotifyFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
            if (::poll(ready, 3, -1) < 0 && errno != EINTR) break;
            if (ready[2].revents != 0) break;
            if (ready[1].revents != 0 && tableChanged(inotifyFd)) refresh();
        }
    }
    ::close(inotifyFd);
    ::close(signalFd);
    return 0;
}
