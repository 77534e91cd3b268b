#include "protocol/wire/CloudDirectAddress.hpp"

#include <boost/container_hash/hash.hpp>

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json CloudDirectAddress::toJSON() const {
    return JSONFieldWriter()
        .string("kind", kind)
        .string("host", host)
        .string("interface", interface)
        .integer("ssh_port", sshPort)
        .integer("agent_port", agentPort)
        .integer("media_port", mediaPort)
        .string("seen_at", seenAt)
        .take();
}

CloudDirectAddress CloudDirectAddress::fromJSON(const Json& json) {
    JSONFieldReader in(json, "CloudDirectAddress");
    return CloudDirectAddress{in.string("kind"),
                              in.string("host"),
                              in.optionalString("interface"),
                              in.optionalInteger("ssh_port"),
                              in.optionalInteger("agent_port"),
                              in.optionalInteger("media_port"),
                              in.optionalString("seen_at")};
}

}  // namespace velto

std::size_t std::hash<velto::CloudDirectAddress>::operator()(const velto::CloudDirectAddress& address) const noexcept {
    std::size_t seed = 0;
    boost::hash_combine(seed, address.kind);
    boost::hash_combine(seed, address.host);
    boost::hash_combine(seed, address.interface);
    boost::hash_combine(seed, address.sshPort);
    boost::hash_combine(seed, address.agentPort);
    boost::hash_combine(seed, address.mediaPort);
    boost::hash_combine(seed, address.seenAt);
    return seed;
}
