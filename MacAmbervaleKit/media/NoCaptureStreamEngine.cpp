#include "MacAmbervaleKit/media/NoCaptureStreamEngine.hpp"

#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

bool missing(const std::optional<std::string>& text) { return !text || text->empty(); }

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

void NoCaptureStreamEngine::setTarget(const AmbervaleStreamTarget& target) { target_ = target; }

void NoCaptureStreamEngine::resetTarget() {
    preferredDeviceName_.reset();
    preferredDeviceUDID_.reset();
    target_ = AmbervaleStreamTarget::simulator(std::nullopt);
}

}  // namespace velto
