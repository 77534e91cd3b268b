#include "MacAmbervaleKit/reach/AmbervaleDirectAddress.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {
namespace {

JSONFieldWriter commonFields(const AmbervaleDirectAddress& address) {
    JSONFieldWriter out;
    out.value("kind", kAmbervalePathKinds.toJSON(address.kind))
        .string("host", address.host)
        .integer("ssh_port", address.sshPort)
        .integer("agent_port", address.agentPort)
        .integer("media_port", address.mediaPort)
        .string("seen_at", address.seenAt);
    return out;
}

}  // namespace

std::string AmbervaleDirectAddress::id() const { return std::string(rawValue(kind)) + "|" + host; }

Json AmbervaleDirectAddress::toJSON() const { return commonFields(*this).string("interface", interface).take(); }

AmbervaleDirectAddress AmbervaleDirectAddress::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleDirectAddress");
    AmbervaleDirectAddress out;
    out.kind = in.record("kind", [](const Json& value) { return kAmbervalePathKinds.fromJSON(value); });
    out.host = in.string("host");
    out.interface = in.string("interface");
    out.sshPort = in.integer("ssh_port");
    out.agentPort = in.integer("agent_port");
    out.mediaPort = in.integer("media_port");
    out.seenAt = in.string("seen_at");
    return out;
}

std::vector<Json> AmbervaleDirectAddress::heartbeatObjects(const std::vector<AmbervaleDirectAddress>& addresses) {
    std::vector<Json> out;
    out.reserve(addresses.size());
    for (const auto& address : addresses) {
        JSONFieldWriter fields = commonFields(address);
        if (!address.interface.empty()) fields.string("interface", address.interface);
        out.push_back(fields.take());
    }
    return out;
}

}  // namespace velto
