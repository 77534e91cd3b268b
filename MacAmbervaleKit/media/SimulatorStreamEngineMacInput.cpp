// Input for a shared Mac window or display, and the synthesized events every
// target falls back to: where a viewer's fraction of the frame lands on the
// desktop, how presses count as multi-clicks, which keys have names, and
// where the events go (one window's owner, the whole session, or the
// simulator app only).
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>

#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/media/ShareableContent.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamEngine.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamGeometry.hpp"
#include "platform/IDesktopSession.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

using InputKind = SynthesizedInputEvent::Kind;
using Button = SynthesizedInputEvent::Button;
using Point = std::pair<double, double>;

constexpr std::array<std::string_view, 9> kHardwareEventTypes = {
    "home", "lock", "rotateLeft", "rotateRight", "setOrientation", "shake", "screenshot", "keyboard", "appSwitcher"};

constexpr double kWheelDivisor = 20;
constexpr double kWheelThreshold = 0.001;
// Within this many points a window's frame is the shared window's.
constexpr double kFrameTolerance = 3;

// Mac virtual key codes of the letters a to z and the digits 0 to 9.
constexpr std::array<std::uint16_t, 26> kLetterCodes = {0,  11, 8,  2,  14, 3,  5,  4,  34, 38, 40, 37, 46,
                                                        45, 31, 35, 12, 15, 1,  17, 32, 9,  13, 7,  16, 6};
constexpr std::array<std::uint16_t, 10> kDigitCodes = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
constexpr std::array<std::uint16_t, 12> kFunctionCodes = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};

const std::map<std::string, std::uint16_t, std::less<>>& namedKeyCodes() {
    static const std::map<std::string, std::uint16_t, std::less<>> codes = {
        {"enter", 36},      {"return", 36},    {"backspace", 51}, {"delete", 51},   {"forwarddelete", 117},
        {"tab", 48},        {"escape", 53},    {"esc", 53},       {"space", 49},    {"arrowleft", 123},
        {"left", 123},      {"arrowright", 124}, {"right", 124},  {"arrowdown", 125}, {"down", 125},
        {"arrowup", 126},   {"up", 126},       {"home", 115},     {"end", 119},     {"pageup", 116},
        {"pagedown", 121},
    };
    return codes;
}

// Rounded to the nearest whole number, halves away from zero, held inside
// 32 bits: a wheel value beyond that has no meaning.
std::int32_t wheelSteps(double value) {
    constexpr double low = std::numeric_limits<std::int32_t>::min();
    constexpr double high = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::llround(std::clamp(value, low, high)));
}

double unitFraction(double value) { return std::isnan(value) ? 0 : std::clamp(value, 0.0, 1.0); }

}  // namespace

bool SimulatorStreamEngine::isHardwareEventType(std::string_view type) {
    return std::find(kHardwareEventTypes.begin(), kHardwareEventTypes.end(), type) != kHardwareEventTypes.end();
}

std::optional<std::uint16_t> SimulatorStreamEngine::virtualKeyCode(std::string_view name) {
    const std::string lower = UnicodeText::lowercased(name);
    if (const auto named = namedKeyCodes().find(lower); named != namedKeyCodes().end()) return named->second;
    if (lower.size() == 4 && lower.starts_with("key") && lower[3] >= 'a' && lower[3] <= 'z') {
        return kLetterCodes[static_cast<std::size_t>(lower[3] - 'a')];
    }
    if (lower.size() == 6 && lower.starts_with("digit") && lower[5] >= '0' && lower[5] <= '9') {
        return kDigitCodes[static_cast<std::size_t>(lower[5] - '0')];
    }
    if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f' &&
        std::all_of(lower.begin() + 1, lower.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const int number = std::stoi(lower.substr(1));
        if (number >= 1 && number <= 12) return kFunctionCodes[static_cast<std::size_t>(number - 1)];
    }
    return std::nullopt;
}

SynthesizedInputEvent::Flags SimulatorStreamEngine::modifierFlags(const std::optional<std::string>& modifiers) {
    const auto keys = AmbervaleTouchEvent::parseModifiers(modifiers);
    return {keys.command, keys.control, keys.option, keys.shift};
}

std::pair<double, double> SimulatorStreamEngine::pointerPoint(double x, double y) const {
    const auto& B = capture_.place().bounds;
    double minX = static_cast<double>(B.x), minY = static_cast<double>(B.y);
    double width = static_cast<double>(B.width), height = static_cast<double>(B.height);
    const bool simulator =
        streamTarget.kind != AmbervaleStreamTarget::kWindow && streamTarget.kind != AmbervaleStreamTarget::kDisplay;
    if (simulator && guestScreenWidthPx > 1 && guestScreenHeightPx > 1 && width > 2 && height > 2) {
        // The guest screen inside the simulator window, worked out with y
        // upwards as the capture does, then turned to fractions from the top.
        const StreamRect frame{0, 0, width, height};
        const auto guest = SimulatorStreamGeometry::orientedGuestSize(frame, guestScreenWidthPx, guestScreenHeightPx);
        const StreamRect r = SimulatorStreamGeometry::simulatorScreenRect(frame, guest.width, guest.height);
        if (r.width > 1 && r.height > 1) {
            const double top = (height - (r.y + r.height)) / height;
            minX += width * (r.x / width);
            minY += height * top;
            width *= r.width / frame.width;
            height *= r.height / frame.height;
        }
    }
    const double fx = unitFraction(x);
    double fy = unitFraction(y);
    if (simulator) fy = std::clamp(fy - kSimulatorTopInset, 0.0, 1.0);
    const double px = std::min(std::max(minX + width * fx, minX), minX + width - 1);
    const double py = std::min(std::max(minY + height * fy, minY), minY + height - 1);
    return {px, py};
}

void SimulatorStreamEngine::updateClickState(std::pair<double, double> point) {
    pointer_.click(point, env_.clock->now());
}

boost::asio::awaitable<void> SimulatorStreamEngine::handleMacTargetInput(AmbervaleTouchEvent event) {
    const auto self = shared_from_this();
    const std::string& t = event.type;
    if (isHardwareEventType(t)) co_return;
    const TimePoint now = env_.clock->now();
    if (t == "typeText" || t == "key") {
        if (now - lastKeyboardRaiseAt > kKeyboardRaiseInterval) {
            lastKeyboardRaiseAt = now;
            co_await raiseMacTarget();
        }
        co_await postKeyboardEvents(std::move(event));
    } else if (t == "down" || t == "tap" || t == "swipe") {
        lastKeyboardRaiseAt = kDistantPast;
        co_await raiseMacTarget();
        co_await postPointerEvent(std::move(event));
    } else if (t == "scroll") {
        co_await raiseMacTarget();
        co_await postPointerEvent(std::move(event));
    } else {
        if (now - capture_.placeReadAt() > kBoundsRefreshInterval) co_await refreshTargetBounds();
        co_await postPointerEvent(std::move(event));
    }
}

boost::asio::awaitable<void> SimulatorStreamEngine::raiseMacTarget() {
    const auto self = shared_from_this();
    if (streamTarget.kind == AmbervaleStreamTarget::kDisplay) co_return;
    co_await refreshTargetBounds();
    // The running app: the windows of the shared window's process, else of
    // the first process showing a window of the target's app; it counts as
    // active when it owns the front-most window.
    struct App {
        std::vector<ShareableWindow> windows;
        bool active = false;
    };
    auto findApp = [desktop = env_.desktop, pid = capture_.place().pid,
                    bundleID = streamTarget.bundleID]() -> std::optional<App> {
        std::vector<ShareableWindow> windows;
        try {
            windows = ShareableContent::read(*desktop).windows;
        } catch (const std::exception&) {
            return std::nullopt;
        }
        std::optional<pid_t> owner;
        const auto ownedBy = [&](pid_t candidate) {
            return std::any_of(windows.begin(), windows.end(), [&](const auto& w) { return w.pid == candidate; });
        };
        if (pid && *pid > 0 && ownedBy(*pid)) {
            owner = pid;
        } else if (bundleID && !bundleID->empty()) {
            for (const ShareableWindow& window : windows) {
                if (window.bundleID == bundleID && window.pid) {
                    owner = window.pid;
                    break;
                }
            }
        }
        if (!owner) return std::nullopt;
        App app;
        for (const ShareableWindow& window : windows) {
            if (window.pid == owner) app.windows.push_back(window);
        }
        const auto front = std::find_if(windows.begin(), windows.end(), [](const auto& w) { return w.onScreen; });
        app.active = front != windows.end() && front->pid == owner;
        return app;
    };
    const std::optional<App> app = co_await BlockingWork::run(std::move(findApp));
    const bool active = !app || app->active;
    if (active && capture_.place().frontmost) co_return;
    const TimePoint now = env_.clock->now();
    if (now - lastPointerRaiseAt <= kPointerRaiseInterval) co_return;
    lastPointerRaiseAt = now;
    std::optional<std::uint64_t> activate;
    if (app && !app->active && !app->windows.empty()) activate = app->windows.front().windowID;
    const StreamCapture::Place& place = capture_.place();
    const bool raiseWindow = !place.frontmost && streamTarget.kind == AmbervaleStreamTarget::kWindow && place.pid &&
                             *place.pid > 0 && place.bounds.width > 0 && app;
    std::vector<ShareableWindow> ownWindows = app ? app->windows : std::vector<ShareableWindow>{};
    auto raise = [desktop = env_.desktop, poster = inputServices.poster, activate, raiseWindow,
                  windows = std::move(ownWindows), bounds = capture_.place().bounds] {
        try {
            if (activate) desktop->activateWindow(*activate);
            // Only a session that lets this host drive other programs may
            // raise one window of another app.
            if (!raiseWindow || !poster || !poster->isTrusted()) return;
            for (const ShareableWindow& window : windows) {
                const bool same = std::abs(window.x - static_cast<double>(bounds.x)) < kFrameTolerance &&
                                  std::abs(window.y - static_cast<double>(bounds.y)) < kFrameTolerance &&
                                  std::abs(window.width - static_cast<double>(bounds.width)) < kFrameTolerance &&
                                  std::abs(window.height - static_cast<double>(bounds.height)) < kFrameTolerance;
                if (same) {
                    desktop->activateWindow(window.windowID);
                    return;
                }
            }
        } catch (const std::exception&) {
            // A raise that fails leaves the window where it is.
        }
    };
    co_await BlockingWork::run(std::move(raise));
}

boost::asio::awaitable<void> SimulatorStreamEngine::postPointerEvent(AmbervaleTouchEvent event) {
    const auto self = shared_from_this();
    if (capture_.place().bounds.width <= 0 || capture_.place().bounds.height <= 0) co_return;
    const Point p = pointerPoint(event.x, event.y);
    const bool right = event.button == "right";
    const Button button = right ? Button::right : Button::left;
    const std::string& t = event.type;
    if (t == "hover") {
        co_await postMouseEvent(InputKind::mouseMoved, Button::left, p);
    } else if (t == "scroll") {
        co_await postScrollEvent(p, event.scrollDX.value_or(0), event.scrollDY.value_or(0));
    } else if (t == "down") {
        updateClickState(p);
        co_await postMouseEvent(right ? InputKind::rightMouseDown : InputKind::leftMouseDown, button, p);
    } else if (t == "up") {
        co_await postMouseEvent(right ? InputKind::rightMouseUp : InputKind::leftMouseUp, button, p);
    } else if (t == "move") {
        co_await postMouseEvent(right ? InputKind::rightMouseDragged : InputKind::leftMouseDragged, button, p);
    } else if (t == "tap" && right) {
        updateClickState(p);
        co_await postMouseEvent(InputKind::rightMouseDown, Button::right, p);
        after(kReleaseDelay, [p](SimulatorStreamEngine& engine) {
            return engine.postMouseEvent(InputKind::rightMouseUp, Button::right, p);
        });
    } else if (t == "swipe") {
        const Point q = pointerPoint(event.endX.value_or(event.x), event.endY.value_or(event.y));
        updateClickState(p);
        std::vector<SynthesizedInputEvent> events{mouseEvent(InputKind::leftMouseDown, Button::left, p),
                                                  mouseEvent(InputKind::leftMouseDragged, Button::left, q),
                                                  mouseEvent(InputKind::leftMouseUp, Button::left, q)};
        co_await postSynthesized(std::move(events), std::nullopt);
    } else {
        co_await postClick(p);
    }
}

boost::asio::awaitable<void> SimulatorStreamEngine::postClick(std::pair<double, double> point) {
    updateClickState(point);
    co_await postMouseEvent(InputKind::leftMouseDown, Button::left, point);
    after(kReleaseDelay, [point](SimulatorStreamEngine& engine) {
        return engine.postMouseEvent(InputKind::leftMouseUp, Button::left, point);
    });
}

SynthesizedInputEvent SimulatorStreamEngine::mouseEvent(SynthesizedInputEvent::Kind kind,
                                                        SynthesizedInputEvent::Button button,
                                                        std::pair<double, double> point) {
    SynthesizedInputEvent event;
    event.kind = kind;
    event.button = button;
    event.x = point.first;
    event.y = point.second;
    event.clickState = pointer_.clickCount();
    const auto moved = pointer_.moveTo(point);
    event.deltaX = std::llround(moved.first);
    event.deltaY = std::llround(moved.second);
    if (kind == InputKind::leftMouseUp || kind == InputKind::rightMouseUp) {
        event.pressure = 0;
    } else if (kind != InputKind::mouseMoved) {
        event.pressure = 1.0;
    }
    return event;
}

boost::asio::awaitable<void> SimulatorStreamEngine::postMouseEvent(SynthesizedInputEvent::Kind kind,
                                                                   SynthesizedInputEvent::Button button,
                                                                   std::pair<double, double> point) {
    const bool warps = streamTarget.kind == AmbervaleStreamTarget::kWindow ||
                       streamTarget.kind == AmbervaleStreamTarget::kDisplay;
    std::vector<SynthesizedInputEvent> events{mouseEvent(kind, button, point)};
    co_await postSynthesized(std::move(events), warps ? std::optional<Point>(point) : std::nullopt);
}

boost::asio::awaitable<void> SimulatorStreamEngine::postScrollEvent(std::pair<double, double> point, double dx,
                                                                    double dy) {
    const double vertical = -dy / kWheelDivisor;
    const double horizontal = dx / kWheelDivisor;
    if (!(std::abs(vertical) > kWheelThreshold) && !(std::abs(horizontal) > kWheelThreshold)) co_return;
    const bool warps = streamTarget.kind == AmbervaleStreamTarget::kWindow ||
                       streamTarget.kind == AmbervaleStreamTarget::kDisplay;
    SynthesizedInputEvent event;
    event.kind = InputKind::scrollWheel;
    event.x = point.first;
    event.y = point.second;
    event.wheelVertical = wheelSteps(vertical);
    event.wheelHorizontal = wheelSteps(horizontal);
    std::vector<SynthesizedInputEvent> events{event};
    pointer_.moveTo(point);
    co_await postSynthesized(std::move(events), warps ? std::optional<Point>(point) : std::nullopt);
}

boost::asio::awaitable<void> SimulatorStreamEngine::postKeyboardEvents(AmbervaleTouchEvent event) {
    const auto self = shared_from_this();
    std::vector<SynthesizedInputEvent> events;
    auto keyPair = [&](std::uint16_t code, std::string text, SynthesizedInputEvent::Flags flags) {
        SynthesizedInputEvent down;
        down.kind = InputKind::keyDown;
        down.keyCode = code;
        down.text = std::move(text);
        down.flags = flags;
        SynthesizedInputEvent up = down;
        up.kind = InputKind::keyUp;
        events.push_back(std::move(down));
        events.push_back(std::move(up));
    };
    if (event.type == "typeText") {
        std::string_view rest = event.text ? std::string_view(*event.text) : std::string_view();
        while (!rest.empty()) {
            std::string character = UnicodeText::characterPrefix(rest, 1);
            if (character.empty()) break;
            rest.remove_prefix(character.size());
            keyPair(0, std::move(character), {});
        }
    } else {
        const std::string name = UnicodeText::trimmed(event.key.value_or(event.text.value_or("")));
        if (name.empty()) co_return;
        const auto flags = modifierFlags(event.modifiers);
        if (const auto code = virtualKeyCode(name)) {
            keyPair(*code, {}, flags);
        } else if (UnicodeText::characterCount(name) == 1) {
            keyPair(0, name, flags);
        } else {
            co_return;
        }
    }
    if (events.empty()) co_return;
    co_await postSynthesized(std::move(events), std::nullopt);
}

boost::asio::awaitable<std::optional<SynthesizedInputDelivery>> SimulatorStreamEngine::inputDelivery() {
    using Route = SynthesizedInputDelivery::Route;
    if (streamTarget.kind == AmbervaleStreamTarget::kDisplay) co_return SynthesizedInputDelivery{Route::display, 0, 0};
    if (streamTarget.kind == AmbervaleStreamTarget::kWindow) {
        if (capture_.place().pid && *capture_.place().pid > 0 && capture_.place().windowID) {
            co_return SynthesizedInputDelivery{Route::window, *capture_.place().windowID, *capture_.place().pid};
        }
        log("input dropped \xE2\x80\x94 the shared window's process is unknown");
        co_return std::nullopt;
    }
    // The simulator app's process, found by its bundle id, and the window
    // of it the engine shows (else its largest).
    auto find = [desktop = env_.desktop, pid = capture_.place().pid,
                 held = capture_.place().windowID]() -> std::optional<SynthesizedInputDelivery> {
        std::vector<ShareableWindow> windows;
        try {
            windows = ShareableContent::read(*desktop).windows;
        } catch (const std::exception&) {
            return std::nullopt;
        }
        const std::string bundle = kSimulatorBundleID;
        const auto simulatorApp = [&](const ShareableWindow& w) {
            return w.pid && *w.pid > 0 && (w.bundleID == bundle || w.bundleID == bundle + ".desktop");
        };
        std::optional<pid_t> owner;
        if (pid && *pid > 0 &&
            std::any_of(windows.begin(), windows.end(), [&](const auto& w) { return w.pid == pid && simulatorApp(w); })) {
            owner = pid;
        } else if (const auto first = std::find_if(windows.begin(), windows.end(), simulatorApp);
                   first != windows.end()) {
            owner = first->pid;
        }
        if (!owner) return std::nullopt;
        const ShareableWindow* chosen = nullptr;
        for (const ShareableWindow& window : windows) {
            if (window.pid != owner) continue;
            if (held && window.windowID == *held) {
                chosen = &window;
                break;
            }
            if (!chosen || window.width * window.height > chosen->width * chosen->height) chosen = &window;
        }
        return SynthesizedInputDelivery{Route::simulator, chosen->windowID, *owner};
    };
    auto delivery = co_await BlockingWork::run(std::move(find));
    if (!delivery) log("input dropped \xE2\x80\x94 Simulator process unknown (refuse global HID to protect local user)");
    co_return delivery;
}

boost::asio::awaitable<void> SimulatorStreamEngine::postSynthesized(std::vector<SynthesizedInputEvent> events,
                                                                    std::optional<std::pair<double, double>> warp) {
    const auto self = shared_from_this();
    const auto delivery = co_await inputDelivery();
    if (!delivery || !inputServices.poster) co_return;
    auto post = [poster = inputServices.poster, events = std::move(events), warp, route = *delivery] {
        if (warp) poster->warpPointer(warp->first, warp->second);
        poster->prepare(events);
        // An event the display cannot take is skipped, as one that could not
        // be made would be.
        for (const SynthesizedInputEvent& event : events) poster->post(event, route);
    };
    co_await BlockingWork::run(std::move(post));
}

void SimulatorStreamEngine::after(Clock::Duration delay,
                                  std::function<boost::asio::awaitable<void>(SimulatorStreamEngine&)> work) {
    boost::asio::co_spawn(
        env_.mainActor,
        [weak = weak_from_this(), clock = env_.clock, delay,
         work = std::move(work)]() -> boost::asio::awaitable<void> {
            if (!co_await clock->sleep(delay)) co_return;
            const auto engine = weak.lock();
            if (!engine) co_return;
            auto task = work(*engine);
            co_await std::move(task);
        },
        boost::asio::detached);
}

void SimulatorStreamEngine::spawnTask(std::function<boost::asio::awaitable<void>(SimulatorStreamEngine&)> work) {
    after(Clock::Duration::zero(), std::move(work));
}

}  // namespace velto
