#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "MacAmbervaleKit/isolation/DisarmedTeamIsolation.hpp"
#include "MacAmbervaleKit/isolation/ITeamIsolation.hpp"

namespace velto::test {

// Team isolation with a script: armed or not, which tickets name which
// teammate (and with which role), and which teammates hold an admitted
// ticket. It fails the way the controller does, with the texts a client
// reads ("ticket_invalid" for a ticket it does not know, "scope_denied"
// while it is not armed). Safe from any thread.
class FakeTeamIsolation final : public ITeamIsolation {
public:
    // Teammates work in "<tenantsRoot>/<id>/Projects"; without a root, below
    // the default projects root's "Tenants" folder.
    explicit FakeTeamIsolation(std::filesystem::path tenantsRoot = {});

    void setArmed(bool armed);
    // A ticket that admits with these claims.
    void addTicket(const std::string& ticket, Claims claims);
    // A ticket refused with this text (for instance "ticket_expired").
    void refuseTicket(const std::string& ticket, const std::string& description);
    // Marks a teammate as holding an admitted ticket.
    void admit(const std::string& subject);
    // Makes every environment lookup fail.
    void setEnvironmentFails(bool fails);
    // The organisation's shared folder answered while armed.
    void setTeamSharedRoot(std::optional<std::filesystem::path> root);

    // Tickets admitted so far, in order.
    std::vector<std::string> admittedTickets() const;
    std::filesystem::path projectsOf(const std::string& subject) const;

    bool isArmed() const override;
    std::optional<std::string> teamUserID(const std::string& sshUserName) const override;
    std::string teamSSHUserName(const std::string& userID) const override;
    Claims admitTicket(const std::string& ticket) override;
    // Armed: an admitted teammate's Projects folder, made on first use.
    std::filesystem::path tenantProjectsRoot(const std::optional<std::string>& sshUserName,
                                             const std::filesystem::path& defaultRoot) override;
    // Armed: the teammate's Projects, the "tmp" beside it and the shared folder.
    std::vector<std::filesystem::path> allowedRoots(const std::optional<std::string>& sshUserName,
                                                    const std::filesystem::path& defaultRoot) override;
    std::optional<std::filesystem::path> teamSharedRoot() override;
    // "<tenantsRoot>/<id>" with the controller's subfolders, made when
    // missing, armed or not (the stores decide when to ask). Throws when
    // the fake has no tenants root.
    std::filesystem::path ensureTenantRoot(const std::string& userID) override;
    // HOME, VELTO_PROJECTS_ROOT and VELTO_TENANT_ID of the teammate.
    std::map<std::string, std::string> sessionEnvironment(const std::string& userID) override;
    // The teammate's folder tree (made when missing) and the shared folder;
    // the fake's HOME is the tenant folder itself, so there is no home link.
    TeammateConfinement confinement(const std::string& userID) override;
    // The teammate's "bin" folder first on PATH.
    void applyToolPath(const std::string& userID, std::map<std::string, std::string>& environment) override;
    // The teammate's signing keychain, and its "signing-bin" first on PATH.
    void applySigningEnvironment(const std::string& userID, std::map<std::string, std::string>& environment) override;

private:
    std::filesystem::path tenantFolder(const std::string& subject) const;

    mutable std::mutex mutex_;
    std::filesystem::path tenantsRoot_;
    bool armed_ = false;
    bool environmentFails_ = false;
    std::optional<std::filesystem::path> teamSharedRoot_;
    std::map<std::string, Claims> tickets_;
    std::map<std::string, std::string> refusals_;
    std::set<std::string> admittedSubjects_;
    std::vector<std::string> admitted_;
    DisarmedTeamIsolation names_;
};

}  // namespace velto::test
