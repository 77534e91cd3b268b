#include "MacAmbervaleKit/ssh/auth/TeamForwardingGate.hpp"

#include <chrono>
#include <exception>

#include "protocol/isolation/CapabilityTicketVerifier.hpp"

namespace velto {
namespace {

constexpr const char* kForwardingNeedsTeamUser = "ticket required: use Team SSH user u_<id>";
constexpr const char* kForwardingNeedsTicket = "ticket required before files/shell";

bool presentedTicketExpired(const ITeamIsolation::Claims& claims, Date now) {
    const auto grace = std::chrono::duration_cast<Date::duration>(
        std::chrono::duration<double>(CapabilityTicketVerifier::expiryGraceSeconds));
    return !claims.expiresAt || *claims.expiresAt <= now - grace;
}

}  // namespace

TeamForwardingGate::TeamForwardingGate(std::shared_ptr<ITeamIsolation> isolation, const Clock& clock)
    : isolation_(std::move(isolation)), clock_(clock) {}

void TeamForwardingGate::ticketPresented(const std::string& ticket) {
    if (!ticket.empty()) presented_ = ticket;
}

std::optional<std::string> TeamForwardingGate::refusal(const std::optional<std::string>& userName) {
    if (!isolation_ || !isolation_->isArmed()) return std::nullopt;
    const auto teammate = userName ? isolation_->teamUserID(*userName) : std::nullopt;
    if (!teammate) return std::string(kForwardingNeedsTeamUser);
    const auto& claims = presentedClaims();
    if (!claims) return presented_.empty() ? std::string(kForwardingNeedsTicket) : admissionError_;
    if (claims->subject != *teammate) return std::string("ticket subject does not match SSH user");
    if (presentedTicketExpired(*claims, clock_.date())) return std::string(kForwardingNeedsTicket);
    try {
        // The controller's own record of the teammate must allow a workspace too.
        isolation_->tenantProjectsRoot(userName, {});
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

const std::optional<ITeamIsolation::Claims>& TeamForwardingGate::presentedClaims() {
    if (presented_.empty() || presented_ == admitted_) return claims_;
    admitted_ = presented_;
    claims_.reset();
    try {
        claims_ = isolation_->admitTicket(presented_);
    } catch (const std::exception& error) {
        admissionError_ = error.what();
    }
    return claims_;
}

}  // namespace velto
