#include "MacAmbervaleKit/isolation/DisarmedTeamIsolation.hpp"

#include "MacAmbervaleKit/files/PathJail.hpp"
#include "protocol/cloud/AmbervaleTeamIdentity.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {

std::optional<std::string> DisarmedTeamIsolation::teamUserID(const std::string& sshUserName) const {
    return AmbervaleTeamIdentity::userID(sshUserName);
}

std::string DisarmedTeamIsolation::teamSSHUserName(const std::string& userID) const {
    return AmbervaleTeamIdentity::sshUserName(userID);
}

ITeamIsolation::Claims DisarmedTeamIsolation::admitTicket(const std::string&) {
    throw Error("TeamIsolation", 401, "scope_denied");
}

std::filesystem::path DisarmedTeamIsolation::tenantProjectsRoot(const std::optional<std::string>&,
                                                                const std::filesystem::path& defaultRoot) {
    return defaultRoot;
}

std::vector<std::filesystem::path> DisarmedTeamIsolation::allowedRoots(const std::optional<std::string>&,
                                                                      const std::filesystem::path& defaultRoot) {
    return {PathJail::standardize(defaultRoot)};
}

std::filesystem::path DisarmedTeamIsolation::ensureTenantRoot(const std::string&) {
    throw Error("TeamIsolation", 500, "team isolation is not available");
}

std::map<std::string, std::string> DisarmedTeamIsolation::sessionEnvironment(const std::string&) {
    throw Error("TeamIsolation", 500, "team isolation is not available");
}

TeammateConfinement DisarmedTeamIsolation::confinement(const std::string&) {
    throw Error("TeamIsolation", 500, "team isolation is not available");
}

}  // namespace velto
