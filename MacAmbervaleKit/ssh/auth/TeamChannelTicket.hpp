#pragma once

#include <map>
#include <optional>
#include <string>

#include "MacAmbervaleKit/isolation/ITeamIsolation.hpp"

namespace velto {

// The pairing PIN lets anyone log in under any name, so while isolation is
// armed a channel of a teammate's SSH user ("u_<id>") is served only when
// that channel itself presents a ticket for that teammate in
// "VELTO_SESSION_TICKET", verified at that moment. A ticket admitted earlier
// on another channel counts for nothing here.
namespace TeamChannelTicket {

inline constexpr const char* kEnvironmentKey = "VELTO_SESSION_TICKET";

// Disarmed: none. Armed: admits the channel's ticket when it has one and
// answers its claims, refusing (velto::Error) a ticket of another teammate
// than the user's; refuses a teammate's user without a ticket. Any other
// user without a ticket gets none and is left to the isolation's roots.
std::optional<ITeamIsolation::Claims> admit(ITeamIsolation& isolation, const std::optional<std::string>& userName,
                                            const std::map<std::string, std::string>& channelEnvironment);

}  // namespace TeamChannelTicket
}  // namespace velto
