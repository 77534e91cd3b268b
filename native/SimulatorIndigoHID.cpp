#include "native/SimulatorIndigoHID.hpp"

#include <utility>

#include <algorithm>
#include <cmath>

namespace velto {
namespace {

double clamped(double value) {
    if (std::isnan(value)) return 0;
    return std::clamp(value, 0.0, 1.0);
}

std::string lowercasedASCII(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

}  // namespace

SimulatorIndigoHID::SimulatorIndigoHID(std::shared_ptr<ISimulatorHIDBackend> backend, BlockingClock& clock, LogSink log)
    : backend_(std::move(backend)), clock_(clock), log_(std::move(log)) {}

// ---- State -------------------------------------------------------------

ISimulatorHIDBackend::Capabilities SimulatorIndigoHID::capabilities() {
    std::lock_guard guard(lock_);
    if (!loaded_) {
        loaded_ = backend_->load();
        if (loaded_->any() && log_) {
            log_(std::string("[SimulatorIndigoHID] mouse=") + (loaded_->pointer ? "1" : "0") +
                     " digitizer=" + (loaded_->digitizer ? "1" : "0") + " keyboard=" + (loaded_->keyboard ? "1" : "0"),
                 "input");
        }
    }
    return *loaded_;
}

bool SimulatorIndigoHID::isAvailable() { return capabilities().any(); }

// A device keeps its client across a shutdown and a new boot while the
// client lives; one whose connection went away is replaced on next use.
ISimulatorHIDBackend::ClientResult SimulatorIndigoHID::clientFor(const std::string& udid) {
    if (!loaded_ || !loaded_->any()) return SimulatorHIDClientError{1, "SimulatorKit IndigoHID unavailable"};
    if (auto cached = hidClients_.find(udid); cached != hidClients_.end()) {
        if (cached->second->isAlive()) return cached->second;
        hidClients_.erase(cached);
        pressedDevices_.erase(udid);
        lastPoints_.erase(udid);
    }
    auto made = backend_->makeClient(udid);
    if (auto* client = std::get_if<Client>(&made)) hidClients_[udid] = *client;
    return made;
}

SimulatorIndigoHID::Client SimulatorIndigoHID::clientOrNone(const std::string& udid) {
    auto result = clientFor(udid);
    auto* client = std::get_if<Client>(&result);
    return client ? *client : nullptr;
}

std::optional<SimulatorHIDClientError> SimulatorIndigoHID::clientError(const std::string& udid) {
    capabilities();
    std::lock_guard guard(lock_);
    auto result = clientFor(udid);
    if (auto* error = std::get_if<SimulatorHIDClientError>(&result)) return *error;
    return std::nullopt;
}

bool SimulatorIndigoHID::prepareDevice(const std::string& udid) {
    capabilities();
    std::lock_guard guard(lock_);
    return clientOrNone(udid) != nullptr;
}

bool SimulatorIndigoHID::isPressed(const std::string& udid) {
    std::lock_guard guard(lock_);
    return pressedDevices_.contains(udid);
}

void SimulatorIndigoHID::forgetTouchDown(const std::string& udid) {
    std::lock_guard guard(lock_);
    touchDownTimes_.erase(udid);
}

void SimulatorIndigoHID::sleepFor(BlockingClock::Duration duration) { clock_.pause(duration); }

std::uint32_t SimulatorIndigoHID::nextTouchIdentity(std::uint32_t counter) {
    const std::uint32_t next = counter + 1;
    return next == 0 ? 1 : next;
}

// ---- Pointer and digitizer ---------------------------------------------

bool SimulatorIndigoHID::sendPointer(const std::string& udid, double x, double y, PointerEvent event, bool wait) {
    const Point point{clamped(x), clamped(y)};
    std::lock_guard guard(lock_);
    Client client = clientOrNone(udid);
    if (!client) return false;
    // A drag with no press in progress is preceded by one at the same point.
    if (event == PointerEvent::dragged && !pressedDevices_.contains(udid)) {
        if (!client->pointer(PointerEvent::down, point.x, point.y, true)) return false;
        pressedDevices_.insert(udid);
        lastPoints_[udid] = point;
    }
    if (!client->pointer(event, point.x, point.y, wait)) return false;
    lastPoints_[udid] = point;
    if (event == PointerEvent::down) pressedDevices_.insert(udid);
    if (event == PointerEvent::up) {
        pressedDevices_.erase(udid);
        lastPoints_.erase(udid);
    }
    return true;
}

bool SimulatorIndigoHID::sendDigitizer(const std::string& udid, double x, double y, DigitizerPhase phase, bool wait) {
    // Reads the loaded capabilities without loading them.
    std::lock_guard guard(lock_);
    if (!loaded_ || !loaded_->digitizer) return false;
    Client client = clientOrNone(udid);
    if (!client) return false;
    std::uint32_t identity = 0;
    if (phase == DigitizerPhase::down) {
        touchIdentityCounter_ = nextTouchIdentity(touchIdentityCounter_);
        identity = touchIdentities_[udid] = touchIdentityCounter_;
    } else if (auto held = touchIdentities_.find(udid); held != touchIdentities_.end()) {
        identity = held->second;
    }
    if (phase != DigitizerPhase::down && identity == 0) return false;
    const Point point{clamped(x), clamped(y)};
    if (!client->digitizer(phase, point.x, point.y, identity, wait)) return false;
    lastPoints_[udid] = point;
    if (phase == DigitizerPhase::up) {
        pressedDevices_.erase(udid);
        lastPoints_.erase(udid);
        touchIdentities_.erase(udid);
        touchDownTimes_.erase(udid);
    } else if (phase == DigitizerPhase::down) {
        pressedDevices_.insert(udid);
        touchDownTimes_[udid] = clock_.now();
    }
    return true;
}

// ---- Touches -----------------------------------------------------------

bool SimulatorIndigoHID::touchDown(const std::string& udid, double x, double y) {
    capabilities();
    if (sendDigitizer(udid, x, y, DigitizerPhase::down, true)) return true;
    if (!sendPointer(udid, x, y, PointerEvent::down, true)) return false;
    std::lock_guard guard(lock_);
    touchDownTimes_[udid] = clock_.now();
    return true;
}

bool SimulatorIndigoHID::touchMove(const std::string& udid, double x, double y) {
    if (!isPressed(udid) && !touchDown(udid, x, y)) return false;
    if (sendDigitizer(udid, x, y, DigitizerPhase::move, false)) return true;
    return sendPointer(udid, x, y, PointerEvent::dragged, false);
}

// A release sooner than the hold after its press would read as no touch at
// all, so it waits out the rest of the hold.
bool SimulatorIndigoHID::touchUp(const std::string& udid, double x, double y) {
    std::optional<BlockingClock::TimePoint> downAt;
    {
        std::lock_guard guard(lock_);
        if (auto found = touchDownTimes_.find(udid); found != touchDownTimes_.end()) downAt = found->second;
    }
    if (downAt) sleepFor(*downAt + kTouchHold - clock_.now());
    if (sendDigitizer(udid, x, y, DigitizerPhase::up, true)) return true;
    const bool sent = sendPointer(udid, x, y, PointerEvent::up, true);
    forgetTouchDown(udid);
    return sent;
}

// Without a digitizer the finger's down fails at once, and the tap goes the
// pointer way without spending the digitizer's hold first.
bool SimulatorIndigoHID::tap(const std::string& udid, double x, double y) {
    if (capabilities().any() && sendDigitizer(udid, x, y, DigitizerPhase::down, true)) {
        sleepFor(kDigitizerTapHold);
        if (sendDigitizer(udid, x, y, DigitizerPhase::up, true)) return true;
    }
    if (!touchDown(udid, x, y)) return false;
    sleepFor(kPointerTapHold);
    return touchUp(udid, x, y);
}

SimulatorIndigoHID::SwipePlan SimulatorIndigoHID::swipePlan(std::int32_t durationMs) {
    const int steps = durationMs / 16 >= 9 ? durationMs / 16 : 8;
    const std::int64_t pause = static_cast<std::int64_t>(durationMs) * 1000 / steps;
    return {steps, std::max<std::int64_t>(pause, 1000)};
}

bool SimulatorIndigoHID::swipe(const std::string& udid, double x1, double y1, double x2, double y2,
                               std::int32_t durationMs) {
    if (!touchDown(udid, x1, y1)) return false;
    sleepFor(kSwipeSettle);
    const SwipePlan plan = swipePlan(durationMs);
    for (int step = 1; step <= plan.steps; ++step) {
        const double fraction = static_cast<double>(step) / plan.steps;
        touchMove(udid, x1 + (x2 - x1) * fraction, y1 + (y2 - y1) * fraction);
        sleepFor(std::chrono::microseconds(plan.pauseMicros));
    }
    return touchUp(udid, x2, y2);
}

// ---- Buttons and raw keys ------------------------------------------------

std::uint32_t SimulatorIndigoHID::buttonCode(std::string_view name) {
    const std::string lower = lowercasedASCII(name);
    if (lower == "lock" || lower == "power") return 1;
    if (lower == "side" || lower == "side-button") return 3000;
    if (lower == "siri") return 0x400002;
    return 0;
}

bool SimulatorIndigoHID::pressButton(const std::string& udid, std::string_view name) {
    const std::uint32_t code = buttonCode(name);
    Client client;
    {
        std::lock_guard guard(lock_);
        if (!loaded_ || !loaded_->buttons) return false;
        client = clientOrNone(udid);
        if (!client || !client->button(code, true, true)) return false;
    }
    sleepFor(kButtonHold);
    std::lock_guard guard(lock_);
    return client->button(code, false, true);
}

bool SimulatorIndigoHID::sendHIDPage(std::uint32_t page, std::uint32_t usage, bool down, const std::string& udid,
                                     bool wait) {
    std::lock_guard guard(lock_);
    if (!loaded_ || !loaded_->keyboard) return false;
    Client client = clientOrNone(udid);
    return client && client->key(page, usage, down, wait);
}

}  // namespace velto
