#include "platform/X11SimulatorHIDBackend.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "platform/ProcessRunner.hpp"
#include "platform/X11ErrorTrap.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {
namespace {

constexpr std::chrono::seconds kToolTimeout{20};
constexpr std::size_t kToolOutputLimit = 4 * 1024 * 1024;

int quietError(Display*, XErrorEvent*) { return 0; }
// Xlib's own handlers end the process on any error; a simulator display that
// goes away must only end that device's client. Handlers another layer of
// this process already installed are kept: they do not exit either.
void ensureHandlersDoNotExit() {
    static std::once_flag once;
    std::call_once(once, [] {
        const auto current = XSetErrorHandler(nullptr);
        const auto standard = XSetErrorHandler(current);
        if (current == standard) XSetErrorHandler(quietError);
        const auto currentIO = XSetIOErrorHandler(nullptr);
        const auto standardIO = XSetIOErrorHandler(currentIO);
        if (currentIO == standardIO) XSetIOErrorHandler(X11ErrorTrap::quietIOError);
    });
}

// ":1", ":1.0" and "unix:1" name the same server as far as this check goes.
std::string serverOf(std::string name) {
    if (name.starts_with("unix:")) name.erase(0, 4);
    const auto colon = name.rfind(':');
    if (colon != std::string::npos) {
        const auto dot = name.find('.', colon);
        if (dot != std::string::npos) name.erase(dot);
    }
    return name;
}

bool namesHostDisplay(const std::string& display) {
    const char* host = std::getenv("DISPLAY");
    return host && *host && serverOf(host) == serverOf(display);
}

std::string trimmedToolOutput(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

class X11SimulatorHIDBackend::Client final : public ISimulatorHIDClient {
public:
    explicit Client(Display* display) : display_(display) {
        XSetIOErrorExitHandler(display_, &Client::onLost, this);
        screen_ = DefaultScreen(display_);
        width_ = DisplayWidth(display_, screen_);
        height_ = DisplayHeight(display_, screen_);
    }
    ~Client() override {
        if (display_) XCloseDisplay(display_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool pointer(PointerEvent event, double x, double y, bool wait) override {
        if (lost_) return false;
        XTestFakeMotionEvent(display_, screen_, pixelFor(x, width_), pixelFor(y, height_), CurrentTime);
        if (event == PointerEvent::down) XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        if (event == PointerEvent::up) XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        return finish(wait);
    }

    bool digitizer(DigitizerPhase, double, double, std::uint32_t, bool) override { return false; }

    bool button(std::uint32_t code, bool down, bool wait) override {
        return keysym(keysymNameForButton(code), down, wait);
    }

    bool key(std::uint32_t page, std::uint32_t usage, bool down, bool wait) override {
        if (page != 7) return false;
        return keysym(keysymNameForUsage(usage), down, wait);
    }

    bool isAlive() const override { return !lost_; }

private:
    static void onLost(Display*, void* self) { static_cast<Client*>(self)->lost_ = true; }

    bool keysym(const std::optional<std::string>& name, bool down, bool wait) {
        if (lost_ || !name) return false;
        const KeySym symbol = XStringToKeysym(name->c_str());
        if (symbol == NoSymbol) return false;
        const KeyCode code = XKeysymToKeycode(display_, symbol);
        if (code == 0) return false;
        XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
        return finish(wait);
    }

    bool finish(bool wait) {
        if (wait) {
            XSync(display_, False);
        } else {
            XFlush(display_);
        }
        return !lost_;
    }

    Display* display_;
    int screen_ = 0;
    int width_ = 0;
    int height_ = 0;
    bool lost_ = false;
};

X11SimulatorHIDBackend::X11SimulatorHIDBackend(std::optional<std::map<std::string, std::string>> environment)
    : environment_(std::move(environment)) {}

std::string X11SimulatorHIDBackend::searchPath() const {
    if (environment_) {
        const auto path = environment_->find("PATH");
        return path == environment_->end() ? std::string() : path->second;
    }
    const char* path = std::getenv("PATH");
    return path ? path : "";
}

ISimulatorHIDBackend::Capabilities X11SimulatorHIDBackend::load() {
    if (!ProcessRunner::findExecutable("xcrun", searchPath())) return Capabilities{};
    return Capabilities{true, false, true, true};
}

std::string X11SimulatorHIDBackend::runTool(const std::vector<std::string>& arguments, bool& ok) const {
    ProcessRequest request;
    request.argv = {"xcrun", "simctl"};
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    request.environment = environment_;
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kToolTimeout);
    request.outputLimit = kToolOutputLimit;
    try {
        ProcessResult result = ProcessRunner::shared().run(request);
        ok = result.exitCode == 0 && !result.terminationSignal && !result.timedOut && !result.outputLimitExceeded;
        return std::move(result.standardOutput);
    } catch (const std::exception&) {
        ok = false;
        return {};
    }
}

// The udid handed to the tool is the one the tool listed, never the text a
// client sent.
std::optional<SimulatorHIDClientError> X11SimulatorHIDBackend::deviceDisplay(const std::string& udid,
                                                                             std::string& display) const {
    bool ok = false;
    const std::string listing = runTool({"list", "devices", "-j"}, ok);
    std::optional<std::string> listedUDID;
    std::string state;
    if (ok) {
        try {
            const Json json = parseJSON(listing);
            for (const auto& [runtime, devices] : json.at("devices").items()) {
                for (const auto& device : devices) {
                    const std::string candidate = device.value("udid", "");
                    if (listedUDID || lowercased(candidate) != lowercased(udid)) continue;
                    listedUDID = candidate;
                    state = device.value("state", "");
                }
            }
        } catch (const std::exception&) {
            listedUDID.reset();
        }
    }
    if (!listedUDID) return SimulatorHIDClientError{2, "No SimDevice for " + udid};
    if (lowercased(state) != "booted") return SimulatorHIDClientError{3, "Simulator is not Booted"};
    display = trimmedToolOutput(runTool({"getenv", *listedUDID, "DISPLAY"}, ok));
    if (!ok || display.empty() || namesHostDisplay(display)) {
        return SimulatorHIDClientError{5, "Failed to create HID client"};
    }
    return std::nullopt;
}

ISimulatorHIDBackend::ClientResult X11SimulatorHIDBackend::makeClient(const std::string& udid) {
    std::string name;
    if (auto refused = deviceDisplay(udid, name)) return *refused;
    ensureHandlersDoNotExit();
    Display* display = XOpenDisplay(name.c_str());
    if (!display) return SimulatorHIDClientError{5, "Failed to create HID client"};
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
        XCloseDisplay(display);
        return SimulatorHIDClientError{4, "SimDeviceLegacyHIDClient missing"};
    }
    return std::make_shared<Client>(display);
}

int X11SimulatorHIDBackend::pixelFor(double normalised, int size) {
    if (size <= 0 || std::isnan(normalised)) return 0;
    const double pixel = std::floor(std::clamp(normalised, 0.0, 1.0) * size);
    return std::min(static_cast<int>(pixel), size - 1);
}

std::optional<std::string> X11SimulatorHIDBackend::keysymNameForUsage(std::uint32_t usage) {
    static constexpr std::string_view kPunctuation[] = {"minus",      "equal",     "bracketleft", "bracketright",
                                                        "backslash",  "",          "semicolon",   "apostrophe",
                                                        "grave",      "comma",     "period",      "slash"};
    static constexpr std::string_view kNavigation[] = {"Home", "Prior", "Delete", "End",  "Next",
                                                       "Right", "Left", "Down",   "Up"};
    static constexpr std::string_view kModifiers[] = {"Control_L", "Shift_L", "Alt_L", "Super_L"};
    if (usage >= 4 && usage <= 29) return std::string(1, static_cast<char>('a' + (usage - 4)));
    if (usage >= 30 && usage <= 38) return std::string(1, static_cast<char>('1' + (usage - 30)));
    if (usage == 39) return "0";
    if (usage == 40) return "Return";
    if (usage == 41) return "Escape";
    if (usage == 42) return "BackSpace";
    if (usage == 43) return "Tab";
    if (usage == 44) return "space";
    if (usage >= 45 && usage <= 56 && usage != 50) return std::string(kPunctuation[usage - 45]);
    if (usage >= 58 && usage <= 69) return "F" + std::to_string(usage - 57);
    if (usage >= 74 && usage <= 82) return std::string(kNavigation[usage - 74]);
    if (usage >= 224 && usage <= 227) return std::string(kModifiers[usage - 224]);
    return std::nullopt;
}

std::optional<std::string> X11SimulatorHIDBackend::keysymNameForButton(std::uint32_t code) {
    switch (code) {
        case 0: return "XF86HomePage";
        case 1: return "XF86PowerOff";
        case 3000: return "XF86Sleep";
        case 0x400002: return "XF86AudioMedia";
        default: return std::nullopt;
    }
}

}  // namespace velto
