#include "MacAmbervaleKit/agent/AmbervaleAgentCaller.hpp"

#include "MacAmbervaleKit/core/PeerProofs.hpp"

namespace velto {

std::optional<std::string> AmbervaleAgentCaller::teammate() const {
    if (!claims) return std::nullopt;
    return claims->subject;
}

bool AmbervaleAgentCaller::hasAdminRole() const {
    return claims && claims->orgRole && (*claims->orgRole == "owner" || *claims->orgRole == "admin");
}

bool AmbervaleAgentCaller::mayWatchDesktop() const {
    if (!claims) return true;
    return PeerProofs::Scope{PeerProofs::Teammate{claims->subject, claims->orgRole}}.mayWatchDesktop();
}

}  // namespace velto
