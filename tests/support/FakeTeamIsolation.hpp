#pragma once

#include <mutex>
#include <set>

#include "MacAmbervaleKit/isolation/DisarmedTeamIsolation.hpp"
#include "MacAmbervaleKit/isolation/ITeamIsolation.hpp"
#include "protocol/wire/Error.hpp"

namespace velto::test {

// Team isolation with a script: armed or not, which tickets name which
// teammate, and which teammates hold an admitted ticket. It fails the way the
// controller does, with the texts a client reads.
class FakeTeamIsolation final : public ITeamIsolation {
public:
    explicit FakeTeamIsolation(std::filesystem::path tenantsRoot) : tenantsRoot_(std::move(tenantsRoot)) {}

    void arm(bool on) {
        std::lock_guard lock(lock_);
        armed_ = on;
    }
    void addTicket(const std::string& ticket, const std::string& subject) {
        std::lock_guard lock(lock_);
        tickets_[ticket] = subject;
    }
    void admit(const std::string& subject) {
        std::lock_guard lock(lock_);
        admitted_.insert(subject);
    }
    std::filesystem::path projectsOf(const std::string& subject) const { return tenantsRoot_ / subject / "Projects"; }

    bool isArmed() const override {
        std::lock_guard lock(lock_);
        return armed_;
    }
    std::optional<std::string> teamUserID(const std::string& name) const override { return rule_.teamUserID(name); }
    std::string teamSSHUserName(const std::string& id) const override { return rule_.teamSSHUserName(id); }

    Claims admitTicket(const std::string& ticket) override {
        std::lock_guard lock(lock_);
        auto found = tickets_.find(ticket);
        if (found == tickets_.end()) throw Error("TeamIsolation", 401, "ticket_invalid");
        admitted_.insert(found->second);
        return {found->second, std::nullopt};
    }

    std::filesystem::path tenantProjectsRoot(const std::optional<std::string>& sshUserName,
                                             const std::filesystem::path& defaultRoot) override {
        if (!isArmed()) return defaultRoot;
        auto id = sshUserName ? teamUserID(*sshUserName) : std::nullopt;
        if (!id) throw Error("TeamIsolation", 401, "ticket required: use Team SSH user u_<id>");
        {
            std::lock_guard lock(lock_);
            if (!admitted_.count(*id)) throw Error("TeamIsolation", 401, "ticket required before files/shell");
        }
        std::filesystem::create_directories(projectsOf(*id));
        return projectsOf(*id);
    }

    std::map<std::string, std::string> sessionEnvironment(const std::string& id) override {
        return {{"HOME", (tenantsRoot_ / id).string()},
                {"VELTO_PROJECTS_ROOT", projectsOf(id).string()},
                {"VELTO_TENANT_ID", id}};
    }

    void applyToolPath(const std::string& id, std::map<std::string, std::string>& environment) override {
        environment["PATH"] = (tenantsRoot_ / id / "bin").string() + ":" + environment["PATH"];
    }

    void applySigningEnvironment(const std::string& id, std::map<std::string, std::string>& environment) override {
        environment["VELTO_SIGNING_KEYCHAIN"] = (tenantsRoot_ / id / "signing.keychain").string();
        environment["PATH"] = (tenantsRoot_ / id / "signing-bin").string() + ":" + environment["PATH"];
    }

private:
    const std::filesystem::path tenantsRoot_;
    DisarmedTeamIsolation rule_;
    mutable std::mutex lock_;
    bool armed_ = false;
    std::map<std::string, std::string> tickets_;
    std::set<std::string> admitted_;
};

}  // namespace velto::test
