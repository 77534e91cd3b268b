#include "MacAmbervaleKit/media/NoCaptureStreamEngine.hpp"

#include <limits>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

bool missing(const std::optional<std::string>& text) { return !text || text->empty(); }

std::string numberOrDash(const std::optional<std::int64_t>& number) {
    return number ? std::to_string(*number) : "-";
}

// Window numbers are 32-bit on the desktop; anything else names no window.
bool isWindowNumber(const std::optional<std::int64_t>& id) {
    return id && *id >= 1 && *id <= std::numeric_limits<std::uint32_t>::max();
}

}  // namespace

AmbervaleStreamTarget NoCaptureStreamEngine::currentTarget() const {
    AmbervaleStreamTarget target = target_;
    if (target.kind == AmbervaleStreamTarget::kSimulator) {
        if (missing(target.udid)) target.udid = preferredDeviceUDID_;
        if (missing(target.label)) target.label = preferredDeviceName_.value_or("Simulator");
    } else if (missing(target.label)) {
        if (target.kind == AmbervaleStreamTarget::kWindow) {
            target.label = "Window " + std::to_string(target.windowID.value_or(0));
        } else if (target.kind == AmbervaleStreamTarget::kDisplay) {
            target.label = "Display " + std::to_string(target.displayID.value_or(0));
        }
    }
    return target;
}

bool NoCaptureStreamEngine::holdsMacShare() const {
    return target_.kind == AmbervaleStreamTarget::kWindow || target_.kind == AmbervaleStreamTarget::kDisplay;
}

// A window or display share keeps the engine: a simulator chosen meanwhile
// only becomes the preference for when the share ends.
void NoCaptureStreamEngine::focusDevice(const std::string& name, const std::optional<std::string>& udid) {
    const std::string trimmed = UnicodeText::trimmed(name);
    if (!trimmed.empty()) preferredDeviceName_ = trimmed;
    if (udid && !udid->empty()) preferredDeviceUDID_ = udid;
    if (holdsMacShare()) return;
    target_ = AmbervaleStreamTarget::simulator(udid, name);
}

// The kind is compared in any letter case and stored lower-cased. A
// simulator target falls back on the preferred device and becomes the
// preference; a window or display target holds the engine until the next
// simulator target.
void NoCaptureStreamEngine::setTarget(const AmbervaleStreamTarget& target) {
    const std::string kind = UnicodeText::lowercased(target.kind);
    AmbervaleStreamTarget next;
    if (kind == AmbervaleStreamTarget::kSimulator) {
        next = AmbervaleStreamTarget::simulator(target.udid ? target.udid : preferredDeviceUDID_,
                                                target.label ? target.label : preferredDeviceName_);
        if (target.udid) preferredDeviceUDID_ = target.udid;
        if (target.label) preferredDeviceName_ = target.label;
    } else if (kind == AmbervaleStreamTarget::kWindow) {
        if (!isWindowNumber(target.windowID)) throw Error("Media", 1, "windowID required for window stream");
        next = AmbervaleStreamTarget::window(*target.windowID, target.bundleID, target.label);
    } else if (kind == AmbervaleStreamTarget::kDisplay) {
        // Without capture there is no display list to take the main display
        // from, so an id below 1 stays unset.
        next = AmbervaleStreamTarget::display(0, target.label);
        next.displayID = target.displayID.value_or(0) >= 1 ? target.displayID : std::nullopt;
    } else {
        throw Error("Media", 2, "Unknown stream kind " + target.kind);
    }
    target_ = std::move(next);
    AmbervaleFileLogger::logLine("mac.stream.setTarget kind=" + target_.kind + " window=" +
                                     numberOrDash(target_.windowID) + " display=" + numberOrDash(target_.displayID),
                                 "media");
}

void NoCaptureStreamEngine::handleTouchEvent(const AmbervaleTouchEvent& event) {
    AmbervaleFileLogger::logLine("automation input " + event.type + " dropped: no capture engine", "media");
}

void NoCaptureStreamEngine::resetTarget() {
    preferredDeviceName_.reset();
    preferredDeviceUDID_.reset();
    target_ = AmbervaleStreamTarget::simulator(std::nullopt);
}

}  // namespace velto
