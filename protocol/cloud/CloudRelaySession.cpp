#include "protocol/cloud/CloudRelaySession.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json CloudRelaySession::toJSON() const {
    return JSONFieldWriter()
        .string("id", id)
        .string("host", host)
        .integer("ssh_port", sshPort)
        .integer("agent_port", agentPort)
        .integer("media_port", mediaPort)
        .string("expires_at", expiresAt)
        .string("transport", transport)
        .string("ws_url", wsURL)
        .string("capability_ticket", capabilityTicket)
        .string("capability_expires_at", capabilityExpiresAt)
        .string("capability_jti", capabilityJti)
        .take();
}

CloudRelaySession CloudRelaySession::fromJSON(const Json& json) {
    JSONFieldReader in(json, "CloudRelaySession");
    return CloudRelaySession{in.string("id"),
                             in.string("host"),
                             in.integer("ssh_port"),
                             in.integer("agent_port"),
                             in.integer("media_port"),
                             in.string("expires_at"),
                             in.optionalString("transport"),
                             in.optionalString("ws_url"),
                             in.optionalString("capability_ticket"),
                             in.optionalString("capability_expires_at"),
                             in.optionalString("capability_jti")};
}

}  // namespace velto
