// The engine's input entry and a simulator target's three roads: the
// simulator's own HID bridge, the simulator app's menus through scripts, and
// synthesized events sent to the simulator app alone. Events are handled one
// at a time in arrival order; every call that could block runs on a worker.
//
// Every lambda and text handed to a coroutine below is named first: g++ 12
// may destroy a temporary of a co_await expression twice.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <array>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/core/LogLineText.hpp"
#include "MacAmbervaleKit/device/AmbervaleInputInjector.hpp"
#include "MacAmbervaleKit/device/AmbervaleInputRouting.hpp"
#include "MacAmbervaleKit/device/AmbervaleSimulatorShot.hpp"
#include "MacAmbervaleKit/media/ShareableContent.hpp"
#include "MacAmbervaleKit/media/SimulatorMenuScripts.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamEngine.hpp"
#include "MacAmbervaleKit/media/SimulatorWindowMatching.hpp"
#include "native/SimulatorIndigoHID.hpp"
#include "platform/IDesktopSession.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

constexpr double kMinimumListedSide = 200;

bool blank(const std::optional<std::string>& text) { return !text || text->empty(); }

// The "Device" menu item of each hardware type clicked there.
std::optional<std::string> deviceMenuItem(const std::string& type) {
    static const std::array<std::pair<std::string_view, std::string_view>, 5> items = {{
        {"home", "Home"},
        {"lock", "Lock"},
        {"shake", "Shake"},
        {"screenshot", "Trigger Screenshot"},
        {"appSwitcher", "App Switcher"},
    }};
    for (const auto& [name, item] : items) {
        if (name == type) return std::string(item);
    }
    return std::nullopt;
}

std::optional<std::string> orientationItem(const std::string& word) {
    if (word == "portrait" || word == "up") return "Portrait";
    if (word == "portraitupsidedown" || word == "upsidedown" || word == "down") return "Portrait Upside Down";
    if (word == "landscapeleft" || word == "left") return "Landscape Left";
    if (word == "landscaperight" || word == "right") return "Landscape Right";
    return std::nullopt;
}

// A teammate's screenshot as it can be taken for it, or why it cannot.
struct TeammateShot {
    std::optional<AmbervaleSimulatorShot> shot;
    std::string refusal;
};

}  // namespace

std::optional<AmbervaleStreamRefusal> SimulatorStreamEngine::routeViewerInput(const AmbervaleTouchEvent& event,
                                                                              ViewerKey viewer) {
    const auto named = AmbervaleInputRouting::normalizedUDID(event.udid);
    const auto own = AmbervaleInputRouting::normalizedUDID(preferredDeviceUDID);
    if (named && own && *named != *own) {
        if (foreignInputHandler) {
            foreignInputHandler(event, viewer, *named);
            return std::nullopt;
        }
        AmbervaleStreamRefusal refusal;
        refusal.type = std::string(AmbervaleStreamRefusal::kMessageType);
        refusal.code = std::string(AmbervaleStreamRefusal::kUnknownTarget);
        refusal.message = "this event names device " + *named +
                          ", but the dedicated input channel is not available on this Ambervale. Send the event "
                          "without \"udid\" to target this socket's own session (" +
                          sessionLabel + ").";
        return refusal;
    }
    // The viewer's party as its proof stands now, when its event is admitted.
    const auto connection = viewerConnection(viewer);
    handleTouchEvent(event, viewer, connection ? connection->teammate() : std::nullopt);
    return std::nullopt;
}

void SimulatorStreamEngine::handleTouchEvent(AmbervaleTouchEvent event, ViewerKey viewer,
                                             std::optional<std::string> teammate) {
    if (!inputQueue_.push(std::move(event), viewer, std::move(teammate))) return;
    boost::asio::co_spawn(
        env_.mainActor, [self = shared_from_this()]() { return self->drainInput(); }, boost::asio::detached);
}

void SimulatorStreamEngine::dropQueuedInput(ViewerKey viewer) {
    inputQueue_.dropFrom(viewer);
}

boost::asio::awaitable<void> SimulatorStreamEngine::drainInput() {
    const auto self = shared_from_this();
    while (auto next = inputQueue_.takeNext()) {
        inputTeammate_ = std::move(next->teammate);
        try {
            co_await processTouchEvent(std::move(next->event));
        } catch (const std::exception& error) {
            // One event that fails must not stop the ones behind it.
            log(std::string("input event failed: ") + error.what());
        }
        inputTeammate_.reset();
    }
}

boost::asio::awaitable<void> SimulatorStreamEngine::processTouchEvent(AmbervaleTouchEvent event) {
    const auto self = shared_from_this();
    if (event.type == "streamPrefs") {
        // Not from a viewer: nobody to refuse an unknown tier to.
        applyStreamPrefs(event.text, nullptr);
        co_return;
    }
    if (streamTarget.kind == AmbervaleStreamTarget::kWindow || streamTarget.kind == AmbervaleStreamTarget::kDisplay) {
        co_await handleMacTargetInput(std::move(event));
        co_return;
    }
    co_await handleSimulatorInput(std::move(event));
}

boost::asio::awaitable<void> SimulatorStreamEngine::handleSimulatorInput(AmbervaleTouchEvent event) {
    if (blank(preferredDeviceUDID)) co_await resolveDeviceFromWindowTitle();
    const std::string& t = event.type;
    if (isHardwareEventType(t)) {
        co_await handleHardwareButton(std::move(event));
        co_return;
    }
    if (t == "typeText" || t == "key") {
        if (!co_await sendKeyboardThroughHID(event)) co_await postKeyboardEvents(std::move(event));
        co_return;
    }
    if (t == "scroll" || t == "hover") {
        co_await refreshTargetBounds();
        if (capture_.place().bounds.width > 0) co_await postPointerEvent(std::move(event));
        co_return;
    }
    const std::string button = event.button.value_or("left");
    if (button != "right" && !blank(preferredDeviceUDID) && co_await hidAvailable()) {
        auto inject = [hid = hid_, event, udid = *preferredDeviceUDID, geometry = inputGeometry()] {
            return AmbervaleInputInjector::inject(*hid, event, udid, geometry).applied;
        };
        if (co_await BlockingWork::run(std::move(inject))) co_return;
    }
    const bool raiseWorthy = t == "down" || t == "swipe" || t == "tap";
    const TimePoint now = env_.clock->now();
    if (raiseWorthy && now - lastSoftRaiseAt >= kSoftRaiseInterval) {
        lastSoftRaiseAt = now;
        std::string name;
        if (preferredDeviceName) {
            name = *preferredDeviceName;
        } else if (lastCapturedSimulatorWindowTitle) {
            name = SimulatorWindowMatching::deviceNameFromWindowTitle(*lastCapturedSimulatorWindowTitle);
        }
        if (!name.empty()) {
            co_await raiseSimulatorWindow(name);
            co_await refreshTargetBounds();
        }
    }
    if (co_await ensureSimulatorWindowReady(raiseWorthy, false)) {
        co_await postPointerEvent(std::move(event));
    } else {
        log("touch dropped \xE2\x80\x94 HID unavailable and preferred window bounds unknown (" +
            preferredDeviceName.value_or("nil") + ")");
    }
}

boost::asio::awaitable<void> SimulatorStreamEngine::resolveDeviceFromWindowTitle() {
    if (!blank(lastCapturedSimulatorWindowTitle)) {
        co_await prepareHIDFromCaptureTitle(*lastCapturedSimulatorWindowTitle);
        co_return;
    }
    const auto windowID = capture_.activeWindowID() ? capture_.activeWindowID() : capture_.place().windowID;
    if (!windowID) co_return;
    auto read = [desktop = env_.desktop, id = *windowID]() -> std::optional<std::string> {
        try {
            for (const DesktopWindow& window : desktop->windows()) {
                if (window.id == id) return window.title;
            }
        } catch (const std::exception&) {
        }
        return std::nullopt;
    };
    const auto title = co_await BlockingWork::run(std::move(read));
    if (!title || title->empty()) co_return;
    lastCapturedSimulatorWindowTitle = *title;
    co_await prepareHIDFromCaptureTitle(*title);
}

boost::asio::awaitable<void> SimulatorStreamEngine::handleHardwareButton(AmbervaleTouchEvent event) {
    const auto self = shared_from_this();
    const std::string t = event.type;
    const auto udid = preferredDeviceUDID;
    const bool hid = co_await hidAvailable();
    log("hardware " + t + " \xE2\x86\x92 " + preferredDeviceName.value_or("?") + " udid=" + udid.value_or("?") +
        " hid=" + flagText(hid));
    if (!blank(udid) && hid) {
        if (t == "home" || t == "lock") {
            if (co_await pressHIDButton(*udid, t)) co_return;
        } else if (t == "appSwitcher") {
            const std::string home = "home";
            if (co_await pressHIDButton(*udid, home)) {
                // The second press's answer does not matter.
                after(kMenuFallbackDelay,
                      [udid = *udid, home](SimulatorStreamEngine& engine) -> boost::asio::awaitable<void> {
                          co_await engine.pressHIDButton(udid, home);
                      });
                co_return;
            }
        } else if (t == "screenshot") {
            spawnTask([udid = *udid, teammate = inputTeammate_](SimulatorStreamEngine& engine) {
                return engine.takeSimulatorScreenshot(udid, teammate);
            });
            co_return;
        }
    } else if (t == "screenshot" && !blank(udid)) {
        spawnTask([udid = *udid, teammate = inputTeammate_](SimulatorStreamEngine& engine) {
            return engine.takeSimulatorScreenshot(udid, teammate);
        });
        co_return;
    }
    if (!co_await ensureSimulatorWindowReady(true, true)) {
        log("hardware aborted \xE2\x80\x94 HID missed and could not raise window");
        co_return;
    }
    after(kMenuFallbackDelay,
          [event](SimulatorStreamEngine& engine) { return engine.performSimulatorMenuAction(event); });
}

boost::asio::awaitable<bool> SimulatorStreamEngine::sendKeyboardThroughHID(AmbervaleTouchEvent event) {
    const auto self = shared_from_this();
    const auto udid = preferredDeviceUDID;
    if (!co_await hidAvailable() || blank(udid)) {
        log("keyboard dropped \xE2\x80\x94 HID/udid unavailable");
        co_return false;
    }
    if (event.type == "typeText") {
        const std::string text = event.text.value_or("");
        if (text.empty()) co_return true;
        auto type = [hid = hid_, udid = *udid, text] { return hid->typeText(udid, text); };
        const bool ok = co_await BlockingWork::run(std::move(type));
        log("typeText len=" + std::to_string(UnicodeText::characterCount(text)) + " ok=" + flagText(ok) +
            " udid=" + *udid);
        co_return ok;
    }
    const std::string name = event.key.value_or(event.text.value_or(""));
    if (name.empty()) co_return false;
    auto press = [hid = hid_, udid = *udid, name, modifiers = event.modifiers] {
        return modifiers ? hid->pressKey(udid, name, std::string_view(*modifiers)) : hid->pressKey(udid, name);
    };
    const bool ok = co_await BlockingWork::run(std::move(press));
    log("key " + name + " mods=" + event.modifiers.value_or("-") + " ok=" + flagText(ok) + " udid=" + *udid);
    co_return ok;
}

boost::asio::awaitable<bool> SimulatorStreamEngine::ensureSimulatorWindowReady(bool raiseIfUnknown, bool logNote) {
    const auto self = shared_from_this();
    co_await refreshTargetBounds();
    if (!raiseIfUnknown || capture_.place().bounds.width > 0) co_return capture_.place().bounds.width > 0;
    if (blank(preferredDeviceName)) co_return false;
    const TimePoint now = env_.clock->now();
    if (controlWindowRaisedAt && now - *controlWindowRaisedAt < kControlRaiseInterval) {
        co_await refreshTargetBounds();
        co_return capture_.place().bounds.width > 0;
    }
    const std::string name = *preferredDeviceName;
    const bool matched = co_await raiseSimulatorWindow(name);
    co_await refreshTargetBounds();
    controlWindowRaisedAt = env_.clock->now();
    if (logNote) log("skip title-bar click (remote stream must not steal local focus)");
    if (!matched && capture_.place().bounds.width <= 0) {
        co_await logRaiseFailure(name);
        co_return false;
    }
    co_return capture_.place().bounds.width > 0;
}

boost::asio::awaitable<bool> SimulatorStreamEngine::raiseSimulatorWindow(std::string name) {
    const auto self = shared_from_this();
    std::string script = SimulatorMenuScripts::raise(name);
    const AppleScriptOutcome outcome = co_await runScript(std::move(script));
    if (!outcome.ran) {
        log("raise window sync: " + outcome.errorMessage);
        co_return false;
    }
    if (outcome.booleanValue) co_return *outcome.booleanValue;
    if (outcome.textValue) co_return UnicodeText::lowercased(*outcome.textValue).find("true") != std::string::npos;
    co_return false;
}

boost::asio::awaitable<void> SimulatorStreamEngine::logRaiseFailure(std::string name) {
    const auto self = shared_from_this();
    auto describe = [desktop = env_.desktop]() -> std::optional<std::vector<std::string>> {
        std::vector<ShareableWindow> windows;
        try {
            windows = ShareableContent::read(*desktop).windows;
        } catch (const std::exception&) {
            return std::nullopt;
        }
        std::vector<std::string> open;
        for (const ShareableWindow& window : windows) {
            if (!window.onScreen || window.applicationName != "Simulator" || window.width < kMinimumListedSide ||
                window.height < kMinimumListedSide) {
                continue;
            }
            open.push_back(!window.title.empty()
                               ? window.title
                               : "(untitled " + std::to_string(static_cast<std::int64_t>(window.width)) + "x" +
                                     std::to_string(static_cast<std::int64_t>(window.height)) + ")");
        }
        return open;
    };
    const auto open = co_await BlockingWork::run(std::move(describe));
    if (!open) co_return;
    std::string joined;
    for (const std::string& description : *open) joined += (joined.empty() ? "" : " | ") + description;
    log("raise failed expected=\"" + name + "\" open=[" + joined + "]");
}

boost::asio::awaitable<void> SimulatorStreamEngine::performSimulatorMenuAction(AmbervaleTouchEvent event) {
    const auto self = shared_from_this();
    co_await ensureSimulatorWindowReady(true, false);
    const std::string& t = event.type;
    if (const auto item = deviceMenuItem(t)) {
        std::string script = SimulatorMenuScripts::deviceMenu(*item);
        std::string label = "device menu " + *item;
        co_await runAppleScript(std::move(script), std::move(label));
    } else if (t == "keyboard") {
        std::string script = SimulatorMenuScripts::keyboard();
        std::string label = "toggle keyboard";
        co_await runAppleScript(std::move(script), std::move(label));
    } else if (t == "rotateLeft" || t == "rotateRight") {
        co_await rotateSimulator(t == "rotateRight");
    } else if (t == "setOrientation") {
        co_await setSimulatorOrientation(event.text);
    }
}

boost::asio::awaitable<void> SimulatorStreamEngine::rotateSimulator(bool right) {
    const auto self = shared_from_this();
    const std::string item = right ? "Rotate Right" : "Rotate Left";
    const std::int64_t code = right ? 124 : 123;
    std::string script = SimulatorMenuScripts::rotate(code, item);
    std::string label = "rotate " + item;
    co_await runAppleScript(std::move(script), std::move(label));
    boost::asio::co_spawn(
        env_.mainActor, [self]() { return self->refreshAfterRotation(); }, boost::asio::detached);
}

boost::asio::awaitable<void> SimulatorStreamEngine::setSimulatorOrientation(std::optional<std::string> word) {
    const auto self = shared_from_this();
    const auto item = orientationItem(UnicodeText::lowercased(UnicodeText::trimmed(word.value_or(""))));
    if (!item) {
        log("setOrientation ignored unknown=" + word.value_or("nil"));
        co_return;
    }
    std::string script = SimulatorMenuScripts::orientation(*item);
    std::string label = "orientation " + *item;
    co_await runAppleScript(std::move(script), std::move(label));
    boost::asio::co_spawn(
        env_.mainActor, [self]() { return self->refreshAfterRotation(); }, boost::asio::detached);
}

boost::asio::awaitable<void> SimulatorStreamEngine::refreshAfterRotation() {
    const auto self = shared_from_this();
    if (!co_await env_.clock->sleep(kRotationSettle)) co_return;
    if (!blank(preferredDeviceUDID)) co_await refreshGuestScreenSize(*preferredDeviceUDID);
    std::string reason = "orientation";
    co_await ensureStreaming(std::move(reason), true);
}

// A teammate's screenshot runs the tool in the teammate's sandbox or not at
// all: where that cannot be made, the action is refused and nothing of the
// host's runs in its place.
boost::asio::awaitable<void> SimulatorStreamEngine::takeSimulatorScreenshot(std::string udid,
                                                                          std::optional<std::string> teammate) {
    const auto weak = weak_from_this();
    std::optional<AmbervaleSimulatorShot> shot;
    if (teammate) {
        auto make = [maker = inputServices.teammateShot, id = *teammate] {
            TeammateShot made;
            if (!maker) {
                made.refusal = "this host runs no programs for teammates";
                return made;
            }
            try {
                made.shot.emplace(maker(id));
            } catch (const std::exception& error) {
                made.refusal = error.what();
            }
            return made;
        };
        TeammateShot made = co_await BlockingWork::runAlone(std::move(make));
        if (!made.shot) {
            logMedia("screenshot refused for teammate " + LogLineText::clientText(*teammate) + ": " + made.refusal);
            co_return;
        }
        shot = std::move(made.shot);
    } else {
        shot.emplace(env_.runner ? *env_.runner : ProcessRunner::shared());
    }
    const auto image = co_await shot->capture(udid);
    if (image) co_return;
    const auto engine = weak.lock();
    if (!engine) co_return;
    std::string script = SimulatorMenuScripts::deviceMenu("Trigger Screenshot");
    std::string label = "device menu Trigger Screenshot";
    co_await engine->runAppleScript(std::move(script), std::move(label));
}

boost::asio::awaitable<AppleScriptOutcome> SimulatorStreamEngine::runScript(std::string source) {
    if (!inputServices.scripts) co_return AppleScriptOutcome::failed(IAppleScriptRunner::kUnavailable);
    auto run = [scripts = inputServices.scripts, source = std::move(source)] { return scripts->run(source); };
    co_return co_await BlockingWork::run(std::move(run));
}

boost::asio::awaitable<void> SimulatorStreamEngine::runAppleScript(std::string source, std::string label) {
    const auto self = shared_from_this();
    const AppleScriptOutcome outcome = co_await runScript(std::move(source));
    if (!outcome.ran) log(label + ": " + outcome.errorMessage);
}

boost::asio::awaitable<bool> SimulatorStreamEngine::hidAvailable() {
    if (!hid_) co_return false;
    auto check = [hid = hid_] { return hid->isAvailable(); };
    co_return co_await BlockingWork::run(std::move(check));
}

boost::asio::awaitable<bool> SimulatorStreamEngine::pressHIDButton(std::string udid, std::string name) {
    auto press = [hid = hid_, udid = std::move(udid), name = std::move(name)] { return hid->pressButton(udid, name); };
    co_return co_await BlockingWork::run(std::move(press));
}

}  // namespace velto
