#include "MacAmbervaleKit/device/AmbervaleInputInjector.hpp"

#include "native/SimulatorIndigoHID.hpp"
#include "protocol/wire/AmbervaleInputChannel.hpp"

namespace velto::AmbervaleInputInjector {
namespace {

constexpr auto kAppSwitcherGap = std::chrono::milliseconds(120);

bool applyToHID(SimulatorIndigoHID& hid, const AmbervaleTouchEvent& event, const std::string& udid,
                const AmbervaleInputGeometry& geometry, const std::stop_token& stop, bool& matched) {
    matched = true;
    const auto [x, y] = geometry.mapNormalisedPoint(event.x, event.y);
    const std::string& type = event.type;
    if (type == "down") return hid.touchDown(udid, x, y);
    if (type == "tap") return hid.tap(udid, x, y);
    if (type == "up") return hid.touchUp(udid, x, y);
    if (type == "move") return hid.touchMove(udid, x, y);
    if (type == "swipe") {
        const auto [endX, endY] = geometry.mapNormalisedPoint(event.endX.value_or(event.x), event.endY.value_or(event.y));
        return hid.swipe(udid, x, y, endX, endY, kSwipeDurationMs);
    }
    if (type == "home" || type == "lock") return hid.pressButton(udid, type);
    if (type == "appSwitcher") {
        if (!hid.pressButton(udid, "home")) return false;
        hid.sleepFor(kAppSwitcherGap);
        return hid.pressButton(udid, "home");
    }
    if (type == "typeText") {
        if (!event.text || event.text->empty()) return true;
        return hid.typeText(udid, *event.text, stop);
    }
    if (type == "key") {
        const std::string word = event.key ? *event.key : event.text.value_or("");
        if (word.empty()) return false;
        std::optional<std::string_view> modifiers;
        if (event.modifiers && !event.modifiers->empty()) modifiers = *event.modifiers;
        return hid.pressKey(udid, word, modifiers);
    }
    matched = false;
    return false;
}

}  // namespace

Outcome inject(SimulatorIndigoHID& hid, const AmbervaleTouchEvent& event, const std::string& udid,
               const AmbervaleInputGeometry& geometry, std::stop_token stop) {
    if (!AmbervaleInputChannel::isSupportedEventType(event.type)) return {false, "unsupported"};
    if (!hid.isAvailable() || udid.empty()) return {false, "hid-unavailable"};
    bool matched = false;
    const bool applied = applyToHID(hid, event, udid, geometry, stop, matched);
    if (!matched) return {false, "unsupported"};
    return {applied, "indigo-hid"};
}

bool prepare(SimulatorIndigoHID& hid, const std::string& udid) {
    if (!hid.isAvailable() || udid.empty()) return false;
    return hid.prepareDevice(udid);
}

}  // namespace velto::AmbervaleInputInjector
