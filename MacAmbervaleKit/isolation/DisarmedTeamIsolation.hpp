#pragma once

#include "MacAmbervaleKit/isolation/ITeamIsolation.hpp"

namespace velto {

// Team isolation that is never armed: the host's own owner is the only user,
// so every session works in the projects root with the host's environment.
// It stands in until the team isolation controller exists.
class DisarmedTeamIsolation final : public ITeamIsolation {
public:
    bool isArmed() const override { return false; }
    std::optional<std::string> teamUserID(const std::string& sshUserName) const override;
    std::string teamSSHUserName(const std::string& userID) const override;
    Claims admitTicket(const std::string& ticket) override;
    std::filesystem::path tenantProjectsRoot(const std::optional<std::string>& sshUserName,
                                             const std::filesystem::path& defaultRoot) override;
    std::map<std::string, std::string> sessionEnvironment(const std::string& userID) override;
    void applyToolPath(const std::string&, std::map<std::string, std::string>&) override {}
    void applySigningEnvironment(const std::string&, std::map<std::string, std::string>&) override {}
};

}  // namespace velto
