#include "protocol/cloud/CloudDevice.hpp"

#include <boost/container_hash/hash.hpp>

#include "protocol/wire/JSONFields.hpp"

namespace velto {
namespace {

bool usablePort(const std::optional<std::int64_t>& port) { return port && *port > 0; }

}  // namespace

bool CloudDevice::hasDirectRoute() const {
    if (directAvailable.value_or(false)) return true;
    return publicHost && !publicHost->empty() && usablePort(publicSshPort) && usablePort(publicAgentPort) &&
           usablePort(publicMediaPort);
}

bool CloudDevice::isReachable() const {
    if (!accepting) return false;
    return relayConnected.value_or(false) || hasDirectRoute();
}

AmbervalePathInputs CloudDevice::pathInputs() const {
    AmbervalePathInputs inputs;
    inputs.directAddresses = directAddresses.value_or(std::vector<CloudDirectAddress>{});
    inputs.publicHost = publicHost;
    inputs.publicSSHPort = publicSshPort;
    inputs.publicAgentPort = publicAgentPort;
    inputs.publicMediaPort = publicMediaPort;
    inputs.relayAvailable = true;
    return inputs;
}

Json CloudDevice::toJSON() const {
    JSONFieldWriter out;
    out.string("id", id)
        .string("machine_id", machineId)
        .string("display_name", displayName)
        .string("hostname", hostname)
        .string("app_version", appVersion)
        .string("last_seen_at", lastSeenAt)
        .boolean("online", online)
        .boolean("accepting", accepting)
        .string("last_ip", lastIp)
        .string("created_at", createdAt)
        .boolean("relay_connected", relayConnected)
        .boolean("direct_available", directAvailable)
        .string("public_host", publicHost)
        .integer("public_ssh_port", publicSshPort)
        .integer("public_agent_port", publicAgentPort)
        .integer("public_media_port", publicMediaPort);
    if (directAddresses) {
        out.records("direct_addresses", *directAddresses, [](const CloudDirectAddress& a) { return a.toJSON(); });
    }
    return out.string("organization_id", organizationId)
        .boolean("team_shared", teamShared)
        .boolean("isolation_enabled", isolationEnabled)
        .string("isolation_policy", isolationPolicy)
        .take();
}

CloudDevice CloudDevice::fromJSON(const Json& json) {
    JSONFieldReader in(json, "CloudDevice");
    CloudDevice device;
    device.id = in.string("id");
    device.machineId = in.string("machine_id");
    device.displayName = in.string("display_name");
    device.hostname = in.string("hostname");
    device.appVersion = in.string("app_version");
    device.lastSeenAt = in.optionalString("last_seen_at");
    device.online = in.boolean("online");
    device.accepting = in.boolean("accepting");
    device.lastIp = in.optionalString("last_ip");
    device.createdAt = in.string("created_at");
    device.relayConnected = in.optionalBoolean("relay_connected");
    device.directAvailable = in.optionalBoolean("direct_available");
    device.publicHost = in.optionalString("public_host");
    device.publicSshPort = in.optionalInteger("public_ssh_port");
    device.publicAgentPort = in.optionalInteger("public_agent_port");
    device.publicMediaPort = in.optionalInteger("public_media_port");
    device.directAddresses = in.optionalRecords("direct_addresses", &CloudDirectAddress::fromJSON);
    device.organizationId = in.optionalString("organization_id");
    device.teamShared = in.optionalBoolean("team_shared");
    device.isolationEnabled = in.optionalBoolean("isolation_enabled");
    device.isolationPolicy = in.optionalString("isolation_policy");
    return device;
}

}  // namespace velto

std::size_t std::hash<velto::CloudDevice>::operator()(const velto::CloudDevice& device) const noexcept {
    std::size_t seed = 0;
    boost::hash_combine(seed, device.id);
    boost::hash_combine(seed, device.machineId);
    boost::hash_combine(seed, device.displayName);
    boost::hash_combine(seed, device.hostname);
    boost::hash_combine(seed, device.appVersion);
    boost::hash_combine(seed, device.lastSeenAt);
    boost::hash_combine(seed, device.online);
    boost::hash_combine(seed, device.accepting);
    boost::hash_combine(seed, device.lastIp);
    boost::hash_combine(seed, device.createdAt);
    boost::hash_combine(seed, device.relayConnected);
    boost::hash_combine(seed, device.directAvailable);
    boost::hash_combine(seed, device.publicHost);
    boost::hash_combine(seed, device.publicSshPort);
    boost::hash_combine(seed, device.publicAgentPort);
    boost::hash_combine(seed, device.publicMediaPort);
    if (device.directAddresses) {
        boost::hash_combine(seed, device.directAddresses->size());
        for (const auto& address : *device.directAddresses) {
            boost::hash_combine(seed, std::hash<velto::CloudDirectAddress>{}(address));
        }
    } else {
        boost::hash_combine(seed, -1);
    }
    boost::hash_combine(seed, device.organizationId);
    boost::hash_combine(seed, device.teamShared);
    boost::hash_combine(seed, device.isolationEnabled);
    boost::hash_combine(seed, device.isolationPolicy);
    return seed;
}
