#include "protocol/proxy/DeviceProxyState.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json DeviceProxyState::UserScope::toJSON() const {
    return JSONFieldWriter().boolean("git", git).boolean("ide", ide).boolean("env", env).take();
}

DeviceProxyState::UserScope DeviceProxyState::UserScope::fromJSON(const Json& json) {
    JSONFieldReader in(json, "DeviceProxyState.UserScope");
    return UserScope{in.boolean("git"), in.boolean("ide"), in.boolean("env")};
}

Json DeviceProxyState::toJSON() const {
    return JSONFieldWriter()
        .string("deviceId", deviceId)
        .string("profileId", profileId)
        .string("appliedAt", appliedAt)
        .string("lastError", lastError)
        .string("systemProxy", systemProxy)
        .value("userScope", userScope.toJSON())
        .take();
}

DeviceProxyState DeviceProxyState::fromJSON(const Json& json) {
    JSONFieldReader in(json, "DeviceProxyState");
    return DeviceProxyState{in.string("deviceId"),       in.optionalString("profileId"),
                            in.optionalString("appliedAt"), in.optionalString("lastError"),
                            in.string("systemProxy"),    in.record("userScope", &UserScope::fromJSON)};
}

}  // namespace velto
