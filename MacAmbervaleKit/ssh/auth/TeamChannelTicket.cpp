#include "MacAmbervaleKit/ssh/auth/TeamChannelTicket.hpp"

#include "protocol/wire/Error.hpp"

namespace velto::TeamChannelTicket {

std::optional<ITeamIsolation::Claims> admit(ITeamIsolation& isolation, const std::optional<std::string>& userName,
                                            const std::map<std::string, std::string>& channelEnvironment) {
    if (!isolation.isArmed()) return std::nullopt;
    const auto teammate = userName ? isolation.teamUserID(*userName) : std::nullopt;
    auto ticket = channelEnvironment.find(kEnvironmentKey);
    if (ticket == channelEnvironment.end() || ticket->second.empty()) {
        if (teammate) throw Error("TeamIsolation", 401, std::string(kEnvironmentKey) + " required");
        return std::nullopt;
    }
    auto claims = isolation.admitTicket(ticket->second);
    if (teammate && *teammate != claims.subject) {
        throw Error("TeamIsolation", 401, "ticket subject does not match SSH user");
    }
    return claims;
}

}  // namespace velto::TeamChannelTicket
