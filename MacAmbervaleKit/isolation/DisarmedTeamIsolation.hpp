#pragma once

#include "MacAmbervaleKit/isolation/ITeamIsolation.hpp"

namespace velto {

// Team isolation that is never armed: the host's own owner is the only user,
// so every session works in the projects root with the host's environment.
// Servers made without the controller (tests, tools) use it.
class DisarmedTeamIsolation final : public ITeamIsolation {
public:
    bool isArmed() const override { return false; }
    std::optional<std::string> teamUserID(const std::string& sshUserName) const override;
    std::string teamSSHUserName(const std::string& userID) const override;
    Claims admitTicket(const std::string& ticket) override;
    std::filesystem::path tenantProjectsRoot(const std::optional<std::string>& sshUserName,
                                             const std::filesystem::path& defaultRoot) override;
    std::vector<std::filesystem::path> allowedRoots(const std::optional<std::string>& sshUserName,
                                                    const std::filesystem::path& defaultRoot) override;
    std::optional<std::filesystem::path> teamSharedRoot() override { return std::nullopt; }
    // There are no teammates to make folders for: always throws.
    std::filesystem::path ensureTenantRoot(const std::string& userID) override;
    std::map<std::string, std::string> sessionEnvironment(const std::string& userID) override;
    TeammateConfinement confinement(const std::string& userID) override;
    void applyToolPath(const std::string&, std::map<std::string, std::string>&) override {}
    void applySigningEnvironment(const std::string&, std::map<std::string, std::string>&) override {}
};

}  // namespace velto
