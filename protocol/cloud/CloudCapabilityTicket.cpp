#include "protocol/cloud/CloudCapabilityTicket.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json CloudCapabilityTicket::toJSON() const {
    return JSONFieldWriter()
        .string("ticket", ticket)
        .string("expires_at", expiresAt)
        .integer("expires_in", expiresIn)
        .string("jti", jti)
        .strings("scopes", scopes)
        .string("device_id", deviceId)
        .take();
}

CloudCapabilityTicket CloudCapabilityTicket::fromJSON(const Json& json) {
    JSONFieldReader in(json, "CloudCapabilityTicket");
    return CloudCapabilityTicket{in.string("ticket"),           in.string("expires_at"), in.optionalInteger("expires_in"),
                                 in.string("jti"),              in.optionalStrings("scopes"),
                                 in.optionalString("device_id")};
}

}  // namespace velto
