#include "MacAmbervaleKit/media/SimulatorStreamEngine.hpp"

#include <boost/asio/co_spawn.hpp>

#include <charconv>
#include <cmath>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/device/SimctlService.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamGeometry.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamOutput.hpp"
#include "native/SimulatorIndigoHID.hpp"
#include "platform/IDesktopSession.hpp"
#include "protocol/wire/UTF8Repair.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

// A task's unexpected exception ends the process like one on the main
// actor would, so the crash guard reports it instead of it vanishing.
void rethrowFailure(std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
}

Error errorOf(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error;
    } catch (const std::exception& error) {
        return Error("Media", 0, error.what());
    } catch (...) {
        return Error("Media", 0, "capture failed for an unknown reason");
    }
}

std::string wholeNumber(double value) { return std::to_string(static_cast<std::int64_t>(value)); }

template <class T>
std::string numberOrDash(const std::optional<T>& value) {
    return value ? std::to_string(*value) : "-";
}

ScreenCaptureRect boundsOf(const DesktopMonitor& display) {
    return {display.x, display.y, display.width, display.height};
}

}  // namespace

std::shared_ptr<SimulatorStreamEngine> SimulatorStreamEngine::create(Environment environment) {
    return std::shared_ptr<SimulatorStreamEngine>(new SimulatorStreamEngine(std::move(environment)));
}

SimulatorStreamEngine::SimulatorStreamEngine(Environment environment)
    : env_(std::move(environment)), hid_(env_.hid) {}

SimulatorStreamEngine::~SimulatorStreamEngine() {
    capture_.stopWatchdog();
    if (perfTimer_) perfTimer_->request_stop();
    capture_.stopStream();
    // Lets an encode in flight finish; its result finds the engine gone.
    encoder_.finishInFlight();
}

void SimulatorStreamEngine::log(const std::string& message) const { AmbervaleFileLogger::logLine(message, "media"); }

void SimulatorStreamEngine::spawnEnsureStreaming(std::string reason, bool force) {
    boost::asio::co_spawn(
        env_.mainActor,
        [weak = weak_from_this(), reason = std::move(reason), force]() -> boost::asio::awaitable<void> {
            if (const auto engine = weak.lock()) co_await engine->ensureStreaming(reason, force);
        },
        rethrowFailure);
}

// Timers hold the engine weakly and end with it.
std::stop_source SimulatorStreamEngine::startTimer(Clock::Duration interval,
                                                   std::function<void(SimulatorStreamEngine&)> onFire) {
    std::stop_source source;
    boost::asio::co_spawn(
        env_.mainActor,
        [weak = weak_from_this(), clock = env_.clock, token = source.get_token(), interval,
         onFire = std::move(onFire)]() -> boost::asio::awaitable<void> {
            while (co_await clock->sleep(interval, token)) {
                const auto engine = weak.lock();
                if (!engine) co_return;
                onFire(*engine);
            }
        },
        rethrowFailure);
    return source;
}

boost::asio::awaitable<void> SimulatorStreamEngine::setTarget(AmbervaleStreamTarget target) {
    const auto self = shared_from_this();
    const std::string kind = UnicodeText::lowercased(target.kind);
    if (kind == AmbervaleStreamTarget::kSimulator) {
        macShareTargetPinned = false;
        streamTarget = AmbervaleStreamTarget::simulator(target.udid ? target.udid : preferredDeviceUDID,
                                                        target.label ? target.label : preferredDeviceName);
        capture_.setActiveDisplayID(std::nullopt);
        guestScreenWidthPx = guestScreenHeightPx = 0;
        if (target.udid) {
            preferredDeviceUDID = target.udid;
            co_await refreshGuestScreenSize(*target.udid);
        }
        if (target.label) preferredDeviceName = target.label;
    } else if (kind == AmbervaleStreamTarget::kWindow) {
        // Window numbers are 32-bit: a larger one cannot name a window.
        if (!target.windowID || *target.windowID < 1 || *target.windowID > kMaxWindowNumber) {
            throw Error("Media", 1, "windowID required for window stream");
        }
        const auto windowID = static_cast<std::uint32_t>(*target.windowID);
        macShareTargetPinned = true;
        streamTarget = AmbervaleStreamTarget::window(windowID, target.bundleID, target.label);
        refuseViewersWhoMayNotWatch();
        capture_.setWindowID(windowID);
        capture_.setActiveDisplayID(std::nullopt);
        guestScreenWidthPx = guestScreenHeightPx = 0;
        co_await refreshTargetBounds();
    } else if (kind == AmbervaleStreamTarget::kDisplay) {
        if (target.displayID && *target.displayID > kMaxWindowNumber) {
            throw Error("Media", 3, "displayID out of range");
        }
        const bool named = target.displayID && *target.displayID >= 1;
        const auto display = co_await displayNamed(named ? target.displayID : std::nullopt);
        const std::int64_t displayID = named ? *target.displayID : (display ? display->id : 0);
        macShareTargetPinned = true;
        streamTarget = AmbervaleStreamTarget::display(
            displayID, target.label ? *target.label : "Display " + std::to_string(displayID));
        refuseViewersWhoMayNotWatch();
        capture_.setWindowID(std::nullopt);
        capture_.setActiveDisplayID(static_cast<std::uint32_t>(displayID));
        guestScreenWidthPx = guestScreenHeightPx = 0;
        capture_.setBounds(display && display->id == displayID ? boundsOf(*display) : ScreenCaptureRect{});
    } else {
        throw Error("Media", 2, "Unknown stream kind " + target.kind);
    }
    capture_.forgetContent();
    log("mac.stream.setTarget kind=" + streamTarget.kind + " window=" + numberOrDash(streamTarget.windowID) +
        " display=" + numberOrDash(streamTarget.displayID));
    co_await ensureStreaming("setTarget", true);
}

AmbervaleStreamTarget SimulatorStreamEngine::currentTarget() const {
    AmbervaleStreamTarget target = streamTarget;
    if (target.kind == AmbervaleStreamTarget::kSimulator) {
        if (missing(target.udid)) target.udid = preferredDeviceUDID;
        if (missing(target.label)) target.label = preferredDeviceName.value_or("Simulator");
    } else if (missing(target.label)) {
        if (target.kind == AmbervaleStreamTarget::kWindow) {
            target.label = "Window " + std::to_string(target.windowID.value_or(0));
        } else if (target.kind == AmbervaleStreamTarget::kDisplay) {
            target.label = "Display " + std::to_string(target.displayID.value_or(0));
        }
    }
    return target;
}

void SimulatorStreamEngine::start() {
    stop();
    capture_.resetPermission();
    spawnEnsureStreaming("start", false);
    capture_.keepWatchdog(startTimer(
        kWatchdogInterval, [](SimulatorStreamEngine& engine) { engine.spawnEnsureStreaming("watchdog", false); }));
    perfTimer_ = startTimer(kPerfInterval, [](SimulatorStreamEngine& engine) { engine.perfTick(); });
    capturing_ = true;
}

void SimulatorStreamEngine::focusDevice(const std::string& name, const std::optional<std::string>& udid) {
    const std::string trimmed = UnicodeText::trimmed(name);
    if (macShareTargetPinned) {
        if (!trimmed.empty()) preferredDeviceName = trimmed;
        if (udid && !udid->empty()) {
            preferredDeviceUDID = udid;
            boost::asio::co_spawn(
                env_.mainActor,
                [self = shared_from_this(), udid = *udid]() -> boost::asio::awaitable<void> {
                    co_await self->prepareHID(udid);
                },
                rethrowFailure);
        }
        log("focusDevice ignored for stream (a shared window or display holds " + streamTarget.kind + ") device=" + trimmed);
        return;
    }
    streamTarget = AmbervaleStreamTarget::simulator(udid, name);
    capture_.setActiveDisplayID(std::nullopt);
    const std::optional<std::string> newName = trimmed.empty() ? std::nullopt : std::optional(trimmed);
    const std::optional<std::string> newUDID = udid && !udid->empty() ? udid : preferredDeviceUDID;
    const bool unchanged = newName == preferredDeviceName && newUDID && preferredDeviceUDID && *newUDID == *preferredDeviceUDID;
    preferredDeviceName = newName;
    if (newUDID) preferredDeviceUDID = newUDID;
    if (!unchanged) {
        capture_.setWindowID(std::nullopt);
        capture_.forgetContent();
        controlWindowRaisedAt.reset();
    }
    boost::asio::co_spawn(
        env_.mainActor,
        [weak = weak_from_this(), unchanged]() -> boost::asio::awaitable<void> {
            if (const auto engine = weak.lock()) co_await engine->focusDeviceTask(!unchanged);
        },
        rethrowFailure);
}

// The part of focusDevice that waits: the screen size is read before the
// outcome is logged, as a synchronous read would have it.
boost::asio::awaitable<void> SimulatorStreamEngine::focusDeviceTask(bool changed) {
    if (preferredDeviceUDID) co_await refreshGuestScreenSize(*preferredDeviceUDID);
    const std::string udidText = preferredDeviceUDID.value_or("?");
    if (!changed) {
        log("stream target unchanged udid=" + udidText + " screen=" + wholeNumber(guestScreenWidthPx) + "x" +
            wholeNumber(guestScreenHeightPx));
        co_return;
    }
    if (!missing(preferredDeviceUDID)) {
        const std::string udid = *preferredDeviceUDID;
        if (const auto prepared = co_await prepareHID(udid)) {
            log((*prepared ? "IndigoHID ready udid=" : "IndigoHID prepare failed udid=") + udid);
        }
    }
    if (preferredDeviceName) {
        log("stream target device=" + *preferredDeviceName + " udid=" + preferredDeviceUDID.value_or("?") +
            " (no window raise)");
    }
    co_await ensureStreaming("focus", true);
}

// Nothing when the input layer is missing or unavailable; else whether the
// device was prepared. Preparing may reach a device's display, so it runs
// on a worker.
boost::asio::awaitable<std::optional<bool>> SimulatorStreamEngine::prepareHID(std::string udid) {
    if (!hid_) co_return std::nullopt;
    auto prepare = [hid = hid_, udid]() -> std::optional<bool> {
        if (!hid->isAvailable()) return std::nullopt;
        return hid->prepareDevice(udid);
    };
    co_return co_await BlockingWork::run(std::move(prepare));
}

void SimulatorStreamEngine::stop() {
    capture_.stopWatchdog();
    if (perfTimer_) perfTimer_->request_stop();
    perfTimer_.reset();
    stopCaptureStream();
    for (const auto& viewer : viewers_.removeAll()) viewer->cancel();
    encoder_.reset();
    resetPerfWindow();
    capturing_ = false;
    if (onViewerCountChange) onViewerCountChange(0);
}

void SimulatorStreamEngine::resetTarget() {
    preferredDeviceName.reset();
    preferredDeviceUDID.reset();
    lastCapturedSimulatorWindowTitle.reset();
    macShareTargetPinned = false;
    streamTarget = AmbervaleStreamTarget::simulator(std::nullopt);
    capture_.setWindowID(std::nullopt);
    capture_.forgetContent();
    controlWindowRaisedAt.reset();
    spawnEnsureStreaming("clearPreferred", true);
}

AmbervaleInputGeometry SimulatorStreamEngine::inputGeometry() const {
    AmbervaleInputGeometry geometry;
    geometry.frameWidth = static_cast<double>(encoder_.frameWidth());
    geometry.frameHeight = static_cast<double>(encoder_.frameHeight());
    geometry.guestWidthPx = guestScreenWidthPx;
    geometry.guestHeightPx = guestScreenHeightPx;
    geometry.streamFrameInset =
        streamTarget.kind != AmbervaleStreamTarget::kWindow && streamTarget.kind != AmbervaleStreamTarget::kDisplay;
    return geometry;
}

boost::asio::awaitable<void> SimulatorStreamEngine::ensureStreaming(std::string reason, bool force) {
    const auto self = shared_from_this();
    if (capture_.blocked()) co_return;
    if (const auto merged = capture_.joinStartUnderWay(reason, force)) {
        log("stream start coalesced (" + reason + " force=" + flagText(*merged) + ") while in-flight");
        co_return;
    }
    for (;;) {
        std::exception_ptr failure;
        try {
            co_await startByKind(reason, force);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) handleCaptureFailure(errorOf(failure));
        const auto next = capture_.nextRestart();
        if (!next) break;
        reason = next->reason;
        force = next->force;
        log("stream start replay (" + reason + " force=" + flagText(force) + ") kind=" + streamTarget.kind);
    }
}

boost::asio::awaitable<void> SimulatorStreamEngine::startByKind(const std::string& reason, bool force) {
    if (streamTarget.kind == AmbervaleStreamTarget::kDisplay) {
        co_await startDisplayStream(reason, force);
    } else if (streamTarget.kind == AmbervaleStreamTarget::kWindow) {
        co_await startMacWindowStream(reason, force);
    } else {
        co_await startSimulatorStream(reason, force);
    }
}

boost::asio::awaitable<void> SimulatorStreamEngine::refreshGuestScreenSize(std::string udid) {
    const auto self = shared_from_this();
    const auto width = parseGuestDimension(co_await simctlGetenv(udid, "SIMULATOR_MAINSCREEN_WIDTH"));
    const auto height = parseGuestDimension(co_await simctlGetenv(udid, "SIMULATOR_MAINSCREEN_HEIGHT"));
    if (!width || !height || *width < 1 || *height < 1) co_return;
    guestScreenWidthPx = static_cast<double>(*width);
    guestScreenHeightPx = static_cast<double>(*height);
    log("guest screen raw " + std::to_string(*width) + "x" + std::to_string(*height) + "px udid=" + udid +
        " (orientation aligned to window at crop)");
}

boost::asio::awaitable<std::optional<std::string>> SimulatorStreamEngine::simctlGetenv(std::string udid,
                                                                                       std::string name) {
    // A udid that reads as an option would change what the tool does.
    if (!env_.runner || udid.empty() || udid.front() == '-') co_return std::nullopt;
    auto read = [runner = env_.runner, udid, name]() -> std::optional<std::string> {
        ProcessRequest request;
        request.argv = {"xcrun", "simctl", "getenv", udid, name};
        request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kGetenvTimeout);
        request.readAfterExit = std::chrono::milliseconds(500);
        request.outputLimit = 64 * 1024;
        ProcessResult result;
        try {
            result = runner->run(request);
        } catch (const ProcessLaunchError&) {
            return std::nullopt;
        }
        if (repairedUTF8(result.standardOutput) != result.standardOutput) return std::nullopt;
        std::string text = UnicodeText::trimmed(result.standardOutput);
        if (text.empty()) return std::nullopt;
        return text;
    };
    co_return co_await BlockingWork::run(std::move(read));
}

std::optional<std::int64_t> SimulatorStreamEngine::parseGuestDimension(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::string_view digits = *text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return negative ? -value : value;
}

std::optional<std::int64_t> SimulatorStreamEngine::guestLongEdge() const {
    return SimulatorStreamGeometry::guestLongEdge(streamTarget.kind, guestScreenWidthPx, guestScreenHeightPx);
}

void SimulatorStreamEngine::stopCaptureStream() { capture_.stopStream(); }

boost::asio::awaitable<std::vector<AmbervaleSimulatorInfo>> SimulatorStreamEngine::listDevices() {
    if (!env_.runner) co_return std::vector<AmbervaleSimulatorInfo>{};
    std::vector<AmbervaleSimulatorInfo> devices;
    try {
        const SimctlService service(*env_.runner);
        devices = co_await service.listDevicesAsync();
    } catch (const std::exception&) {
        devices.clear();
    }
    co_return devices;
}

// The display of that id, or the main display when no id is given; nothing
// when the desktop cannot be read or has no such display.
boost::asio::awaitable<std::optional<DesktopMonitor>> SimulatorStreamEngine::displayNamed(
    std::optional<std::int64_t> displayID) {
    auto read = [desktop = env_.desktop, displayID]() -> std::optional<DesktopMonitor> {
        std::vector<DesktopMonitor> displays;
        try {
            displays = desktop->monitors();
        } catch (const std::exception&) {
            return std::nullopt;
        }
        if (!displayID) return ShareableContent::mainDisplay(displays);
        for (const DesktopMonitor& display : displays) {
            if (display.id == *displayID) return display;
        }
        return std::nullopt;
    };
    co_return co_await BlockingWork::run(std::move(read));
}

}  // namespace velto
