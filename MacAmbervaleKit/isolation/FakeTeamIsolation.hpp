#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "MacAmbervaleKit/isolation/DisarmedTeamIsolation.hpp"
#include "MacAmbervaleKit/isolation/ITeamIsolation.hpp"

namespace velto {

// Team isolation for tests and test programs: armed or not as the test says,
// admitting exactly the tickets it was given. Its refusals carry the texts a
// client reads from the real controller ("ticket_invalid" for any ticket it
// does not know, "scope_denied" while it is not armed). Safe from any thread.
class FakeTeamIsolation final : public ITeamIsolation {
public:
    void setArmed(bool armed);
    // A ticket that admits with these claims.
    void addTicket(const std::string& ticket, Claims claims);
    // A ticket refused with this text (for instance "ticket_expired").
    void refuseTicket(const std::string& ticket, const std::string& description);
    // Makes every environment lookup fail.
    void setEnvironmentFails(bool fails);

    // Tickets admitted so far, in order.
    std::vector<std::string> admittedTickets() const;

    bool isArmed() const override;
    std::optional<std::string> teamUserID(const std::string& sshUserName) const override;
    std::string teamSSHUserName(const std::string& userID) const override;
    Claims admitTicket(const std::string& ticket) override;
    // Armed: a team user with admitted claims works in "<root>/Tenants/<id>".
    std::filesystem::path tenantProjectsRoot(const std::optional<std::string>& sshUserName,
                                             const std::filesystem::path& defaultRoot) override;
    // {"VELTO_TENANT_ID": <id>}.
    std::map<std::string, std::string> sessionEnvironment(const std::string& userID) override;
    void applyToolPath(const std::string&, std::map<std::string, std::string>&) override {}
    void applySigningEnvironment(const std::string&, std::map<std::string, std::string>&) override {}

private:
    mutable std::mutex mutex_;
    bool armed_ = false;
    bool environmentFails_ = false;
    std::map<std::string, Claims> tickets_;
    std::map<std::string, std::string> refusals_;
    std::set<std::string> admittedSubjects_;
    std::vector<std::string> admitted_;
    DisarmedTeamIsolation names_;
};

}  // namespace velto
