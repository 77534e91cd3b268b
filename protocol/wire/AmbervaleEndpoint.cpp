#include "protocol/wire/AmbervaleEndpoint.hpp"

#include <boost/container_hash/hash.hpp>

namespace velto {

std::string AmbervaleEndpoint::id() const {
    std::string out(rawValue(kind));
    return out + "|" + host + ":" + std::to_string(sshPort);
}

std::string AmbervaleEndpoint::label() const {
    std::string out(displayName(kind));
    return out + " " + host + ":" + std::to_string(sshPort);
}

}  // namespace velto

std::size_t std::hash<velto::AmbervaleEndpoint>::operator()(const velto::AmbervaleEndpoint& endpoint) const noexcept {
    std::size_t seed = std::hash<velto::AmbervalePathKind>{}(endpoint.kind);
    boost::hash_combine(seed, endpoint.host);
    boost::hash_combine(seed, endpoint.sshPort);
    boost::hash_combine(seed, endpoint.agentPort);
    boost::hash_combine(seed, endpoint.mediaPort);
    boost::hash_combine(seed, endpoint.interface);
    return seed;
}
