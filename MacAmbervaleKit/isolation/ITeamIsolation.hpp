#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/TeammateSandbox.hpp"

namespace velto {

// What the SSH server asks of team isolation: whether it is armed, who a
// capability ticket or a team SSH user name stands for, and the teammate's
// workspace and environment. The controller guards its own state and may be
// called from any thread. Failures are velto::Error values whose message is
// the text a client reads ("ticket required before files/shell", ...).
class ITeamIsolation {
public:
    struct Claims {
        std::string subject;  // the teammate's user id
        std::optional<std::string> orgRole;
        // The ticket's expiry ("exp"); it counts until 30 s past it. None when unknown.
        std::optional<std::chrono::system_clock::time_point> expiresAt{};
    };

    virtual ~ITeamIsolation() = default;

    virtual bool isArmed() const = 0;

    // The teammate id in a team SSH user name ("u_" and a 36-character id
    // with four "-"), none for any other name.
    virtual std::optional<std::string> teamUserID(const std::string& sshUserName) const = 0;
    // The team SSH user name of a teammate id.
    virtual std::string teamSSHUserName(const std::string& userID) const = 0;

    // Verifies a capability ticket and records its claims; throws when refused.
    virtual Claims admitTicket(const std::string& ticket) = 0;

    // The folder a session of this SSH user works in; the default root while
    // isolation is off. Throws when the user may not work here.
    virtual std::filesystem::path tenantProjectsRoot(const std::optional<std::string>& sshUserName,
                                                     const std::filesystem::path& defaultRoot) = 0;

    // Every root a session of this SSH user may touch: the default root alone
    // while isolation is off; else the teammate's Projects, the "tmp" beside
    // it and the team-shared folder when there is one. Throws like
    // tenantProjectsRoot.
    virtual std::vector<std::filesystem::path> allowedRoots(const std::optional<std::string>& sshUserName,
                                                            const std::filesystem::path& defaultRoot) = 0;

    // The organisation's shared folder ("/Shared" of every teammate) while
    // isolation is armed for an organisation; none otherwise.
    virtual std::optional<std::filesystem::path> teamSharedRoot() = 0;

    // The teammate's tenant root ("Tenants/<id>" with its Projects, tmp,
    // Library/Developer/CoreSimulator, Signing and bin folders), made when
    // missing; the id is used unchanged as the folder name. Throws when a
    // folder cannot be made, and while isolation cannot have tenants.
    virtual std::filesystem::path ensureTenantRoot(const std::string& userID) = 0;

    // The teammate's own session values (HOME, CFFIXED_USER_HOME,
    // VELTO_PROJECTS_ROOT, VELTO_TENANT_ID), nothing of the host's; throws
    // when the teammate's folders cannot be made.
    virtual std::map<std::string, std::string> sessionEnvironment(const std::string& userID) = 0;

    // What the teammate's processes may see in their sandbox: its tenant
    // root (made when missing), home link, the team's shared folder and the
    // owner's tool folders its "bin" links into. Throws like ensureTenantRoot.
    virtual TeammateConfinement confinement(const std::string& userID) = 0;

    // What reaches the owner's agents, keyring and session folder through
    // the environment, which a process the host starts for a teammate outside
    // the sandbox must not carry either.
    static void dropOwnerSessionVariables(std::map<std::string, std::string>& environment) {
        for (const char* name :
             {"SSH_AUTH_SOCK", "DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL", "XDG_RUNTIME_DIR"}) {
            environment.erase(name);
        }
    }

    // Put the teammate's host-tool folder, then its signing tools and
    // variables, into an environment.
    virtual void applyToolPath(const std::string& userID, std::map<std::string, std::string>& environment) = 0;
    virtual void applySigningEnvironment(const std::string& userID,
                                         std::map<std::string, std::string>& environment) = 0;
};

}  // namespace velto
