#include "MacAmbervaleKit/reach/AmbervaleDirectAddress.hpp"

#include <string_view>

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

std::string AmbervaleDirectAddress::label() const {
    constexpr std::string_view dot = " \u00B7 ";
    std::string out(displayName(kind));
    out.append(dot).append(host);
    out.append(dot).append("SSH ").append(std::to_string(sshPort));
    out.append(dot).append("agent ").append(std::to_string(agentPort));
    out.append(dot).append("media ").append(std::to_string(mediaPort));
    return out;
}

std::string AmbervaleDirectAddress::explanation() const {
    switch (kind) {
        case AmbervalePathKind::lan:
            return "Same network \u2014 shortest path, no tunnel, no NAT";
        case AmbervalePathKind::tailscale:
            return "Tailscale overlay \u2014 direct, works off-LAN";
        case AmbervalePathKind::publicWAN:
            return "Routed from the internet (UPnP / public address)";
        case AmbervalePathKind::relay:
            return "Reverse cloud relay";
    }
    return "";
}

std::string AmbervaleDirectAddress::detailText() const {
    return "Host: " + host + "\nSSH: " + std::to_string(sshPort) + "\nAgent: " + std::to_string(agentPort) +
           "\nMedia: " + std::to_string(mediaPort);
}

AmbervaleEndpoint AmbervaleDirectAddress::endpoint() const {
    return AmbervaleEndpoint{kind, host, sshPort, agentPort, mediaPort, interface};
}

CloudDirectAddress AmbervaleDirectAddress::cloudAddress() const {
    CloudDirectAddress out;
    out.kind = std::string(rawValue(kind));
    out.host = host;
    if (!interface.empty()) out.interface = interface;
    out.sshPort = sshPort;
    out.agentPort = agentPort;
    out.mediaPort = mediaPort;
    out.seenAt = seenAt;
    return out;
}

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
