#pragma once

#include <optional>
#include <string>

#include "MacAmbervaleKit/isolation/ITeamIsolation.hpp"

namespace velto {

// Whom one admitted request acts for, as the gates found it when they let
// the request in. It travels with the call, and handlers read it instead of
// asking the gates about the connection: a request may wait (its teammate's
// launch being made, a worker, a peer) while the connection ends and the
// gates forget its claims, and what it does must not change with that. A
// request admitted for a teammate stays that teammate's to its end.
struct AmbervaleAgentCaller {
    // The ticket claims the connection held; none for the owner and for
    // strangers on open methods.
    std::optional<ITeamIsolation::Claims> claims{};
    // The connection had passed the pairing PIN or a ticket by then.
    bool proven = false;
    // Whom the request's blocking work is queued for (BlockingWork::run).
    std::string party{};

    // The teammate's user id, or none for the owner.
    std::optional<std::string> teammate() const;
    // The owner, proven and holding no claims: shown the owner's tools whole.
    bool speaksForOwner() const { return proven && !claims; }
    // A teammate whose organisation role is owner or admin.
    bool hasAdminRole() const;
    // The owner's windows and displays, by the media port's rule for viewers.
    bool mayWatchDesktop() const;
};

}  // namespace velto
