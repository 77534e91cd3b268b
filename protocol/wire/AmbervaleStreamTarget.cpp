#include "protocol/wire/AmbervaleStreamTarget.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

AmbervaleStreamTarget AmbervaleStreamTarget::simulator(std::optional<std::string> udid,
                                                       std::optional<std::string> label) {
    AmbervaleStreamTarget target;
    target.kind = kSimulator;
    target.udid = std::move(udid);
    target.label = std::move(label);
    return target;
}

AmbervaleStreamTarget AmbervaleStreamTarget::window(std::int64_t windowID, std::optional<std::string> bundleID,
                                                    std::optional<std::string> label) {
    AmbervaleStreamTarget target;
    target.kind = kWindow;
    target.windowID = windowID;
    target.bundleID = std::move(bundleID);
    target.label = std::move(label);
    return target;
}

AmbervaleStreamTarget AmbervaleStreamTarget::display(std::int64_t displayID, std::optional<std::string> label) {
    AmbervaleStreamTarget target;
    target.kind = kDisplay;
    target.displayID = displayID;
    target.label = std::move(label);
    return target;
}

Json AmbervaleStreamTarget::toJSON() const {
    return JSONFieldWriter()
        .string("kind", kind)
        .integer("windowID", windowID)
        .integer("displayID", displayID)
        .string("bundleID", bundleID)
        .string("udid", udid)
        .string("label", label)
        .string("targetKey", targetKey)
        .take();
}

AmbervaleStreamTarget AmbervaleStreamTarget::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleStreamTarget");
    return AmbervaleStreamTarget{in.string("kind"),           in.optionalInteger("windowID"),
                                 in.optionalInteger("displayID"), in.optionalString("bundleID"),
                                 in.optionalString("udid"),   in.optionalString("label"),
                                 in.optionalString("targetKey")};
}

}  // namespace velto
