#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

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

    // The environment of a teammate's session; throws when the teammate's
    // folders cannot be made.
    virtual std::map<std::string, std::string> sessionEnvironment(const std::string& userID) = 0;

    // Put the teammate's host-tool folder, then its signing tools and
    // variables, into an environment.
    virtual void applyToolPath(const std::string& userID, std::map<std::string, std::string>& environment) = 0;
    virtual void applySigningEnvironment(const std::string& userID,
                                         std::map<std::string, std::string>& environment) = 0;
};

}  // namespace velto
