#include "MacAmbervaleKit/isolation/DisarmedTeamIsolation.hpp"

#include <algorithm>

#include "protocol/wire/Error.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {

std::optional<std::string> DisarmedTeamIsolation::teamUserID(const std::string& sshUserName) const {
    const std::string name = UnicodeText::trimmed(sshUserName);
    if (name.rfind("u_", 0) != 0) return std::nullopt;
    std::string id = name.substr(2);
    if (UnicodeText::characterCount(id) != 36 || std::count(id.begin(), id.end(), '-') != 4) return std::nullopt;
    return id;
}

std::string DisarmedTeamIsolation::teamSSHUserName(const std::string& userID) const {
    return "u_" + UnicodeText::trimmed(userID);
}

ITeamIsolation::Claims DisarmedTeamIsolation::admitTicket(const std::string&) {
    throw Error("TeamIsolation", 401, "scope_denied");
}

std::filesystem::path DisarmedTeamIsolation::tenantProjectsRoot(const std::optional<std::string>&,
                                                                const std::filesystem::path& defaultRoot) {
    return defaultRoot;
}

std::map<std::string, std::string> DisarmedTeamIsolation::sessionEnvironment(const std::string&) {
    throw Error("TeamIsolation", 500, "team isolation is not available");
}

}  // namespace velto
