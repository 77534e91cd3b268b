#pragma once

#include <memory>
#include <optional>
#include <string>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/isolation/ITeamIsolation.hpp"

namespace velto {

// Decides the port forwarding of one SSH connection (ssh -L, -D, -W and -R).
// While team isolation is armed a connection forwards only when it is logged
// in as a teammate's user ("u_<id>") and has itself presented that
// teammate's ticket on one of its channels, with claims that have not
// expired and that the controller still holds: the rule of a session's
// workspace. The pairing PIN lets anyone log in under any name, so a ticket
// presented by another connection, of the same user or of another, counts
// for nothing here. The owner's login name is refused while armed.
// Disarmed, forwarding is decided by the login alone, as before.
//
// One per connection, used from that connection's thread only.
class TeamForwardingGate {
public:
    explicit TeamForwardingGate(std::shared_ptr<ITeamIsolation> isolation, const Clock& clock = SystemClock::shared());

    // A channel of this connection carried this ticket when it was served
    // (its own handler admitted it then). The latest one counts.
    void ticketPresented(const std::string& ticket);
    bool hasPresentedTicket() const { return !presented_.empty(); }

    // None when the connection may forward now; else why not, in the texts
    // the workspace refusals use.
    std::optional<std::string> refusal(const std::optional<std::string>& userName);

private:
    // The claims of the presented ticket, admitted once per ticket text.
    const std::optional<ITeamIsolation::Claims>& presentedClaims();

    std::shared_ptr<ITeamIsolation> isolation_;
    const Clock& clock_;
    std::string presented_;
    std::string admitted_;
    std::optional<ITeamIsolation::Claims> claims_;
    std::string admissionError_;
};

}  // namespace velto
