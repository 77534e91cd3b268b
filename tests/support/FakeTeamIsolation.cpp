#include "support/FakeTeamIsolation.hpp"

#include "protocol/wire/Error.hpp"

namespace velto::test {
namespace {

[[noreturn]] void refuse(const std::string& description) { throw Error("TeamIsolation", 401, description); }

}  // namespace

FakeTeamIsolation::FakeTeamIsolation(std::filesystem::path tenantsRoot) : tenantsRoot_(std::move(tenantsRoot)) {}

void FakeTeamIsolation::setArmed(bool armed) {
    std::lock_guard lock(mutex_);
    armed_ = armed;
}

void FakeTeamIsolation::addTicket(const std::string& ticket, Claims claims) {
    std::lock_guard lock(mutex_);
    tickets_[ticket] = std::move(claims);
}

void FakeTeamIsolation::refuseTicket(const std::string& ticket, const std::string& description) {
    std::lock_guard lock(mutex_);
    refusals_[ticket] = description;
}

void FakeTeamIsolation::admit(const std::string& subject) {
    std::lock_guard lock(mutex_);
    admittedSubjects_.insert(subject);
}

void FakeTeamIsolation::setEnvironmentFails(bool fails) {
    std::lock_guard lock(mutex_);
    environmentFails_ = fails;
}

void FakeTeamIsolation::setTeamSharedRoot(std::optional<std::filesystem::path> root) {
    std::lock_guard lock(mutex_);
    teamSharedRoot_ = std::move(root);
}

std::vector<std::string> FakeTeamIsolation::admittedTickets() const {
    std::lock_guard lock(mutex_);
    return admitted_;
}

std::filesystem::path FakeTeamIsolation::tenantFolder(const std::string& subject) const {
    return tenantsRoot_ / subject;
}

std::filesystem::path FakeTeamIsolation::projectsOf(const std::string& subject) const {
    return tenantFolder(subject) / "Projects";
}

bool FakeTeamIsolation::isArmed() const {
    std::lock_guard lock(mutex_);
    return armed_;
}

std::optional<std::string> FakeTeamIsolation::teamUserID(const std::string& sshUserName) const {
    return names_.teamUserID(sshUserName);
}

std::string FakeTeamIsolation::teamSSHUserName(const std::string& userID) const {
    return names_.teamSSHUserName(userID);
}

ITeamIsolation::Claims FakeTeamIsolation::admitTicket(const std::string& ticket) {
    std::lock_guard lock(mutex_);
    if (!armed_) refuse("scope_denied");
    if (auto refused = refusals_.find(ticket); refused != refusals_.end()) refuse(refused->second);
    auto known = tickets_.find(ticket);
    if (known == tickets_.end() || known->second.subject.empty()) refuse("ticket_invalid");
    admitted_.push_back(ticket);
    admittedSubjects_.insert(known->second.subject);
    return known->second;
}

std::filesystem::path FakeTeamIsolation::tenantProjectsRoot(const std::optional<std::string>& sshUserName,
                                                            const std::filesystem::path& defaultRoot) {
    std::lock_guard lock(mutex_);
    if (!armed_) return defaultRoot;
    const auto id = sshUserName ? names_.teamUserID(*sshUserName) : std::nullopt;
    if (!id) refuse("ticket required: use Team SSH user u_<id>");
    if (!admittedSubjects_.contains(*id)) refuse("ticket required before files/shell");
    if (tenantsRoot_.empty()) tenantsRoot_ = defaultRoot / "Tenants";
    std::filesystem::create_directories(projectsOf(*id));
    return projectsOf(*id);
}

std::vector<std::filesystem::path> FakeTeamIsolation::allowedRoots(const std::optional<std::string>& sshUserName,
                                                                  const std::filesystem::path& defaultRoot) {
    const std::filesystem::path projects = tenantProjectsRoot(sshUserName, defaultRoot);
    if (!isArmed()) return {projects};
    std::vector<std::filesystem::path> roots{projects, projects.parent_path() / "tmp"};
    if (auto shared = teamSharedRoot()) roots.push_back(*shared);
    return roots;
}

std::optional<std::filesystem::path> FakeTeamIsolation::teamSharedRoot() {
    std::lock_guard lock(mutex_);
    return armed_ ? teamSharedRoot_ : std::nullopt;
}

std::filesystem::path FakeTeamIsolation::ensureTenantRoot(const std::string& userID) {
    std::lock_guard lock(mutex_);
    if (tenantsRoot_.empty()) throw Error("TeamIsolation", 500, "no tenants folder");
    const auto root = tenantFolder(userID);
    for (const char* folder : {"Projects", "tmp", "Library/Developer/CoreSimulator", "Signing", "bin"}) {
        std::filesystem::create_directories(root / folder);
    }
    return root;
}

std::map<std::string, std::string> FakeTeamIsolation::sessionEnvironment(const std::string& userID) {
    std::lock_guard lock(mutex_);
    if (environmentFails_) throw Error("TeamIsolation", 500, "could not make the teammate's folders");
    return {{"HOME", tenantFolder(userID).string()},
            {"VELTO_PROJECTS_ROOT", projectsOf(userID).string()},
            {"VELTO_TENANT_ID", userID}};
}

TeammateConfinement FakeTeamIsolation::confinement(const std::string& userID) {
    TeammateConfinement confinement{.tenantRoot = ensureTenantRoot(userID), .workFolders = {projectsOf(userID)}};
    std::lock_guard lock(mutex_);
    if (armed_) confinement.sharedFolder = teamSharedRoot_;
    return confinement;
}

void FakeTeamIsolation::applyToolPath(const std::string& userID, std::map<std::string, std::string>& environment) {
    std::lock_guard lock(mutex_);
    environment["PATH"] = (tenantFolder(userID) / "bin").string() + ":" + environment["PATH"];
}

void FakeTeamIsolation::applySigningEnvironment(const std::string& userID,
                                                std::map<std::string, std::string>& environment) {
    std::lock_guard lock(mutex_);
    environment["VELTO_SIGNING_KEYCHAIN"] = (tenantFolder(userID) / "signing.keychain").string();
    environment["PATH"] = (tenantFolder(userID) / "signing-bin").string() + ":" + environment["PATH"];
}

}  // namespace velto::test
