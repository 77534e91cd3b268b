#include "MacAmbervaleKit/device/AmbervaleInputRouting.hpp"

#include "protocol/wire/UnicodeText.hpp"

namespace velto::AmbervaleInputRouting {

std::optional<std::string> normalizedUDID(const std::optional<std::string>& udid) {
    if (!udid) return std::nullopt;
    std::string text = UnicodeText::lowercased(UnicodeText::trimmed(*udid));
    if (text.empty()) return std::nullopt;
    return text;
}

DeviceDecision decide(const std::optional<std::string>& udid, const std::vector<AmbervaleSimulatorInfo>& devices) {
    const auto wanted = normalizedUDID(udid);
    if (!wanted) return MissingUDID{};
    for (const auto& device : devices) {
        if (normalizedUDID(device.udid) != wanted) continue;
        if (UnicodeText::lowercased(device.state) == "booted") return Ok{device.udid, device.name};
        return NotBooted{device.udid, device.name, device.state};
    }
    return Unknown{*wanted};
}

std::optional<std::string> foreignUDID(const std::optional<std::string>& eventUDID,
                                       const std::optional<std::string>& sessionUDID) {
    auto event = normalizedUDID(eventUDID);
    const auto session = normalizedUDID(sessionUDID);
    if (!event || !session || *event == *session) return std::nullopt;
    return event;
}

bool isControlFrameType(std::string_view type) {
    return type == "inputHello" || type == "inputInfo" || type == "inputPing";
}

}  // namespace velto::AmbervaleInputRouting
