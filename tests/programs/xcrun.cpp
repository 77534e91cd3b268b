// A stand-in for the simulator tool, put first on PATH by tests as `xcrun`.
//
//   xcrun simctl list devices -j
//   xcrun simctl boot|shutdown <udid>
//   xcrun simctl shutdown all
//   xcrun simctl install <udid> <path>
//   xcrun simctl launch|terminate <udid> <bundle id>
//   xcrun simctl getenv <udid> DISPLAY
//   xcrun simctl getenv <udid> SIMULATOR_MAINSCREEN_WIDTH|SIMULATOR_MAINSCREEN_HEIGHT
//   xcrun simctl io <udid> screenshot <file>
//
// It answers from a JSON device table, $VELTO_SIM_STANDIN_DIR/devices.json, in
// the tool's own shape: {"devices": {"<runtime key>": [{"udid", "name",
// "state", "isAvailable"}, ...]}}. A test may seed the table; when it is
// missing, a default one with three devices is written. The stand-in keeps its
// own bookkeeping in the table too ("installedApps", "runningApps",
// "standinDisplay", "standinXvfbPid", "standinXvfbStart" per device, "nextPid"
// at the top), and leaves it out of what it lists, as it does the optional
// "screenWidth" and "screenHeight" a test may give a device.
//
// A booted device has a screen of its own: boot starts a private Xvfb at the
// device's screen size (390x844 unless the table says otherwise) in a session
// of its own, so it outlives this process, and paints its root window in the
// device's colour (see simulatorDeviceColour). `getenv <udid> DISPLAY` names that
// display and `io <udid> screenshot` writes its root window as a PNG; shutdown
// stops the server again. A device a test seeds as "Booted" has no display.
// The main-screen variables give the real device type's size in pixels (see
// SimulatorScreens.hpp), so a type the stand-in does not know has none.
//
// Every invocation is appended as one JSON array of its arguments to
// $VELTO_SIM_STANDIN_DIR/invocations.log before anything else happens, so a
// test can tell whether the tool ran at all. Refusals go to standard error
// with a non-zero status, worded as the real tool words them.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/SimulatorScreens.hpp"
#include "support/VirtualDisplay.hpp"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr int kBadDevice = 148;
constexpr int kBadState = 149;
constexpr int kNothingToTerminate = 164;
constexpr int kDefaultScreenWidth = 390;
constexpr int kDefaultScreenHeight = 844;
constexpr int kServerStopMilliseconds = 10000;

struct Failure {
    int status;
    std::string message;
};

Json defaultTable() {
    auto device = [](const char* udid, const char* name) {
        return Json{{"udid", udid}, {"name", name}, {"state", "Shutdown"}, {"isAvailable", true}};
    };
    return Json{{"devices",
                 {{"com.apple.CoreSimulator.SimRuntime.iOS-17-2",
                   {device("8A1F2C7E-0B9D-4C1E-9F00-1A2B3C4D5E01", "iPhone 15"),
                    device("8A1F2C7E-0B9D-4C1E-9F00-1A2B3C4D5E02", "iPad Air")}},
                  {"com.apple.CoreSimulator.SimRuntime.iOS-16-4",
                   {device("8A1F2C7E-0B9D-4C1E-9F00-1A2B3C4D5E03", "iPhone SE")}}}}};
}

// Serialises stand-in runs on one table: tests may boot and list at once.
class TableLock {
public:
    explicit TableLock(const fs::path& folder) : fd_(::open((folder / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~TableLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    int fd_;
};

Json loadTable(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return defaultTable();
    return Json::parse(in);
}

void storeTable(const fs::path& file, const Json& table) {
    fs::path temporary = file;
    temporary += ".new";
    std::ofstream(temporary) << table.dump(2) << '\n';
    fs::rename(temporary, file);
}

void logInvocation(const fs::path& folder, int argc, char** argv) {
    Json arguments = Json::array();
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    std::ofstream(folder / "invocations.log", std::ios::app) << arguments.dump() << '\n';
}

Json& deviceNamed(Json& table, const std::string& udid) {
    for (auto& [runtime, devices] : table["devices"].items()) {
        for (Json& device : devices) {
            if (device.value("udid", "") == udid) return device;
        }
    }
    throw Failure{kBadDevice, "Invalid device or device pair: " + udid};
}

Json listing(const Json& table) {
    Json devices = Json::object();
    for (const auto& [runtime, list] : table["devices"].items()) {
        Json shown = Json::array();
        for (Json device : list) {
            for (const char* key : {"installedApps", "runningApps", "standinDisplay", "standinXvfbPid", "standinXvfbStart",
                                    "screenWidth", "screenHeight"}) {
                device.erase(key);
            }
            shown.push_back(device);
        }
        devices[runtime] = shown;
    }
    return Json{{"devices", devices}};
}

void requireBooted(const Json& device, const char* what) {
    if (device["state"] != "Booted") {
        throw Failure{kBadState, std::string("Unable to ") + what + " in current state: " + device["state"].get<std::string>()};
    }
}

// The refusal the tool gives for booting a booted device or shutting down a
// shut-down one.
void refuseIfAlready(const Json& device, const std::string& verb, const std::string& state) {
    if (device["state"] == state) throw Failure{kBadState, "Unable to " + verb + " device in current state: " + state};
}

using velto::test::simulatorDeviceColour;

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayConnection = std::unique_ptr<Display, DisplayCloser>;

// XDestroyImage is a macro, so it cannot be a deleter itself.
struct ImageDestroyer {
    void operator()(XImage* image) const { XDestroyImage(image); }
};

DisplayConnection connectTo(int number) {
    DisplayConnection display(XOpenDisplay((":" + std::to_string(number)).c_str()));
    if (!display) throw Failure{1, "xcrun stand-in: cannot reach the device's display :" + std::to_string(number)};
    return display;
}

// The root keeps this background after we disconnect because the server runs
// with -noreset (see startXvfb).
void paintRoot(int number, unsigned long colour) {
    DisplayConnection display = connectTo(number);
    Display* d = display.get();
    XColor wanted{};
    wanted.red = static_cast<unsigned short>(((colour >> 16) & 0xff) * 257);
    wanted.green = static_cast<unsigned short>(((colour >> 8) & 0xff) * 257);
    wanted.blue = static_cast<unsigned short>((colour & 0xff) * 257);
    wanted.flags = DoRed | DoGreen | DoBlue;
    if (!XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &wanted)) {
        throw Failure{1, "xcrun stand-in: the device's display has no colour for its screen"};
    }
    XSetWindowBackground(d, DefaultRootWindow(d), wanted.pixel);
    XClearWindow(d, DefaultRootWindow(d));
    XSync(d, False);
}

// Field 22 of /proc/<pid>/stat, the process's start time: with the pid it
// tells the server we started from a later process that reuses its pid.
std::string processStart(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return "";
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string field;
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 22) return field;
    }
    return "";
}

struct DisplayServer {
    int display;
    pid_t pid;
};

// Xvfb runs in a session of its own, so it outlives this process and the
// caller's process group.
DisplayServer startDisplayServer(int width, int height) {
    const auto server = velto::test::startXvfb(std::to_string(width) + "x" + std::to_string(height) + "x24", {}, true);
    if (!server) throw Failure{1, "xcrun stand-in: the device's display server did not start"};
    return DisplayServer{std::stoi(server->name.substr(1)), server->pid};
}

// Signals the process behind pidfd and waits until it has ended.
bool signalAndWait(int pidfd, int signal, int milliseconds) {
    ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
    pollfd ended{pidfd, POLLIN, 0};
    return ::poll(&ended, 1, milliseconds) == 1;
}

// Stops the device's Xvfb (SIGTERM lets it remove its socket and lock file)
// and forgets it. The pidfd pins the pid while its start time is compared.
void stopDisplayServer(Json& device) {
    if (device.contains("standinXvfbPid")) {
        const pid_t pid = device["standinXvfbPid"].get<pid_t>();
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd >= 0) {
            if (processStart(pid) == device.value("standinXvfbStart", "")) {
                if (!signalAndWait(pidfd, SIGTERM, kServerStopMilliseconds)) signalAndWait(pidfd, SIGKILL, kServerStopMilliseconds);
            }
            ::close(pidfd);
        }
    }
    for (const char* key : {"standinDisplay", "standinXvfbPid", "standinXvfbStart"}) device.erase(key);
}

void bootDevice(Json& device) {
    const DisplayServer server = startDisplayServer(device.value("screenWidth", kDefaultScreenWidth),
                                                    device.value("screenHeight", kDefaultScreenHeight));
    device["standinDisplay"] = server.display;
    device["standinXvfbPid"] = server.pid;
    device["standinXvfbStart"] = processStart(server.pid);
    try {
        paintRoot(server.display, simulatorDeviceColour(device["udid"].get<std::string>()));
    } catch (...) {
        stopDisplayServer(device);
        throw;
    }
    device["state"] = "Booted";
}

void shutDownDevice(Json& device) {
    stopDisplayServer(device);
    device["state"] = "Shutdown";
    device.erase("runningApps");
}

int displayOf(const Json& device) {
    if (!device.contains("standinDisplay")) throw Failure{1, "xcrun stand-in: the device has no display"};
    return device["standinDisplay"].get<int>();
}

// 8 bits of the channel that mask selects in an X pixel value.
png_byte channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0;
    const unsigned long value = (pixel & mask) >> std::countr_zero(mask);
    const unsigned long largest = mask >> std::countr_zero(mask);
    return static_cast<png_byte>(value * 255 / largest);
}

// Writes the display's root window to file as an 8-bit RGB PNG.
void writeScreenshot(int number, const std::string& file) {
    DisplayConnection display = connectTo(number);
    Display* d = display.get();
    const int width = DisplayWidth(d, DefaultScreen(d));
    const int height = DisplayHeight(d, DefaultScreen(d));
    std::unique_ptr<XImage, ImageDestroyer> image(
        XGetImage(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap));
    if (!image) throw Failure{1, "xcrun stand-in: the device's screen could not be read"};
    std::vector<png_byte> rgb;
    rgb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const unsigned long pixel = XGetPixel(image.get(), x, y);
            rgb.push_back(channel(pixel, image->red_mask));
            rgb.push_back(channel(pixel, image->green_mask));
            rgb.push_back(channel(pixel, image->blue_mask));
        }
    }
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(width);
    png.height = static_cast<png_uint_32>(height);
    png.format = PNG_FORMAT_RGB;
    if (!png_image_write_to_file(&png, file.c_str(), 0, rgb.data(), 0, nullptr)) {
        std::error_code ignored;
        fs::remove(file, ignored);
        throw Failure{1, std::string("xcrun stand-in: cannot write the screenshot: ") + png.message};
    }
}

// Runs one simctl command on the table; returns what goes to standard output.
std::string simctl(Json& table, const std::vector<std::string>& args) {
    const std::string verb = args.empty() ? "" : args[0];
    if (verb == "list" && args.size() == 3 && args[1] == "devices" && args[2] == "-j") {
        return listing(table).dump(2) + "\n";
    }
    if (verb == "shutdown" && args.size() == 2 && args[1] == "all") {
        for (auto& [runtime, devices] : table["devices"].items()) {
            for (Json& device : devices) {
                if (device["state"] == "Booted") shutDownDevice(device);
            }
        }
        return "";
    }
    if (verb == "boot" && args.size() == 2) {
        Json& device = deviceNamed(table, args[1]);
        refuseIfAlready(device, verb, "Booted");
        bootDevice(device);
        return "";
    }
    if (verb == "shutdown" && args.size() == 2) {
        Json& device = deviceNamed(table, args[1]);
        refuseIfAlready(device, verb, "Shutdown");
        shutDownDevice(device);
        return "";
    }
    if (verb == "getenv" && args.size() == 3 && args[2] == "DISPLAY") {
        Json& device = deviceNamed(table, args[1]);
        requireBooted(device, "lookup");
        return ":" + std::to_string(displayOf(device)) + "\n";
    }
    if (verb == "getenv" && args.size() == 3 &&
        (args[2] == "SIMULATOR_MAINSCREEN_WIDTH" || args[2] == "SIMULATOR_MAINSCREEN_HEIGHT")) {
        Json& device = deviceNamed(table, args[1]);
        requireBooted(device, "lookup");
        const auto screen = velto::test::simulatorMainScreen(device.value("name", ""));
        if (!screen) throw Failure{1, "Unable to get environment variable " + args[2] + " for " + args[1]};
        return std::to_string(args[2] == "SIMULATOR_MAINSCREEN_WIDTH" ? screen->first : screen->second) + "\n";
    }
    if (verb == "io" && args.size() == 4 && args[2] == "screenshot") {
        Json& device = deviceNamed(table, args[1]);
        requireBooted(device, "lookup");
        writeScreenshot(displayOf(device), args[3]);
        return "";
    }
    if (verb == "install" && args.size() == 3) {
        Json& device = deviceNamed(table, args[1]);
        requireBooted(device, "install");
        if (!fs::exists(args[2])) throw Failure{2, "Failed to install the requested application: " + args[2]};
        device["installedApps"].push_back(args[2]);
        return "";
    }
    if (verb == "launch" && args.size() == 3) {
        Json& device = deviceNamed(table, args[1]);
        requireBooted(device, "lookup");
        const int pid = table.value("nextPid", 41000);
        table["nextPid"] = pid + 1;
        device["runningApps"][args[2]] = pid;
        return args[2] + ": " + std::to_string(pid) + "\n";
    }
    if (verb == "terminate" && args.size() == 3) {
        Json& device = deviceNamed(table, args[1]);
        requireBooted(device, "lookup");
        if (!device.contains("runningApps") || device["runningApps"].erase(args[2]) == 0) {
            throw Failure{kNothingToTerminate, "found nothing to terminate"};
        }
        return "";
    }
    throw Failure{64, "Unrecognized subcommand or arguments for the stand-in: " + verb};
}

}  // namespace

int main(int argc, char** argv) {
    const char* folderText = std::getenv("VELTO_SIM_STANDIN_DIR");
    if (!folderText || !*folderText) {
        std::cerr << "VELTO_SIM_STANDIN_DIR is not set\n";
        return 2;
    }
    const fs::path folder(folderText);
    fs::create_directories(folder);
    TableLock lock(folder);
    logInvocation(folder, argc, argv);
    if (argc < 2 || std::string(argv[1]) != "simctl") {
        std::cerr << "xcrun stand-in: only simctl is offered\n";
        return 64;
    }
    const fs::path tableFile = folder / "devices.json";
    try {
        Json table = loadTable(tableFile);
        const std::string output = simctl(table, std::vector<std::string>(argv + 2, argv + argc));
        storeTable(tableFile, table);
        std::cout << output;
        return 0;
    } catch (const Failure& failure) {
        std::cerr << failure.message << '\n';
        return failure.status;
    } catch (const std::exception& error) {
        std::cerr << "xcrun stand-in: " << error.what() << '\n';
        return 1;
    }
}
