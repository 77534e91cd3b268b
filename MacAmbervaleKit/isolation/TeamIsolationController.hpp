#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/isolation/ITeamIsolation.hpp"
#include "MacAmbervaleKit/isolation/ITeamIsolationPolicy.hpp"
#include "protocol/isolation/CapabilityTicketVerifier.hpp"

namespace velto {

// The one authority on private workspaces: it arms or disarms team isolation
// from a policy the cloud signed for this device, admits teammates by their
// capability tickets, remembers the tickets across restarts, and gives each
// admitted teammate a folder tree of its own (Tenants/<id> in the
// application folder, with Projects/Shared linking the organisation's
// TeamShared folder, and a short home link in ~/.velto/t).
//
// Teammates run as the owner's Unix user (or, on a host that runs as root,
// as the teammate account): SFTP keeps them in their folders with the path
// jail, and every process started for them runs in the teammate sandbox this
// controller describes (confinement).
//
// Callable from any thread. `lock_` guards the policy state and the
// sessions and is held only to read or write them; `ticketsFileLock_`
// serialises the read-change-write of the tickets file, so two admissions
// at the same moment cannot drop each other's ticket.
class TeamIsolationController final : public ITeamIsolation, public ITeamIsolationPolicy {
public:
    using Claims = ITeamIsolation::Claims;
    using TicketClaims = CapabilityTicketVerifier::Claims;
    // Links the owner's host tools into a newly admitted teammate's "bin"
    // folder; the host tools store plugs in here. Unset, nothing is linked.
    using HostToolsSync = std::function<void(const std::string& tenantID)>;
    // Points a teammate's process at its own signing material; the signing
    // store plugs in here. Unset, the environment is left as it is.
    using SigningEnvironment = std::function<void(const std::string& tenantID, std::map<std::string, std::string>&)>;
    // Puts a teammate's host-tool folder first on an environment's PATH;
    // the host tools store plugs in here. Unset, the PATH stays as it is.
    using HostToolPath = std::function<void(const std::string& tenantID, std::map<std::string, std::string>& environment)>;

    // The folders of the owner's developer tools a teammate's "bin" links
    // into, shown read-only in its sandbox; the host tools store plugs in
    // here. Unset, no folder of the owner's home is shown.
    using HostToolFolders = std::function<std::vector<std::filesystem::path>()>;

    static constexpr const char* sessionTicketEnvironmentKey = "VELTO_SESSION_TICKET";
    static constexpr const char* ticketsFileName = "isolation-tickets.json";

    explicit TeamIsolationController(const Clock& clock = SystemClock::shared());

    // The process's instance, made on first use; the servers hold it shared.
    static TeamIsolationController& shared();
    static std::shared_ptr<TeamIsolationController> sharedPointer();

    // True when the policy verified and was not older than the last one
    // (armed or disarmed by it); false when refused, changing nothing.
    bool applyIsolationPolicy(const std::string& token, const std::string& keyX, const std::string& deviceID) override;
    // Forgets policy, key, device, organisation and sessions; deletes the tickets file.
    void disarm() override;
    void setHostToolsSync(HostToolsSync sync);
    void setSigningEnvironment(SigningEnvironment apply);
    void setHostToolPath(HostToolPath path);
    void setHostToolFolders(HostToolFolders folders);

    bool isArmed() const override;
    std::optional<std::string> teamUserID(const std::string& sshUserName) const override;
    std::string teamSSHUserName(const std::string& userID) const override;
    Claims admitTicket(const std::string& ticket) override;
    // admitTicket with every claim of the ticket.
    TicketClaims admitCapabilityTicket(const std::string& ticket);
    std::optional<TicketClaims> sessionClaims(const std::string& subject) const;

    std::filesystem::path tenantProjectsRoot(const std::optional<std::string>& sshUserName,
                                             const std::filesystem::path& defaultRoot) override;
    std::vector<std::filesystem::path> allowedRoots(const std::optional<std::string>& sshUserName,
                                                    const std::filesystem::path& defaultRoot) override;
    std::optional<std::filesystem::path> teamSharedRoot() override;
    std::map<std::string, std::string> sessionEnvironment(const std::string& userID) override;
    TeammateConfinement confinement(const std::string& userID) override;
    void applyToolPath(const std::string& userID, std::map<std::string, std::string>& environment) override;
    void applySigningEnvironment(const std::string& userID, std::map<std::string, std::string>& environment) override;

    // The teammate's folder tree with its "Shared" link; fails (velto::Error)
    // when a folder or the link cannot be made.
    std::filesystem::path ensureTenantRoot(const std::string& tenantID) override;
    // The teammate's home link to its tenant root, made or repaired.
    std::filesystem::path tenantHomeLink(const std::string& tenantID, const std::filesystem::path& tenantRoot);
    std::filesystem::path tenantHomeLink(const std::string& tenantID);

    // Trimmed, every scalar other than a letter, mark, digit, "-" or "_"
    // made "-"; "org" when nothing is left.
    static std::string organizationFolderName(const std::string& organizationID);
    // Trimmed, only letters and numbers kept, at most 32 characters;
    // "tenant" when nothing is left.
    static std::string shortTenantName(const std::string& tenantID);

    // The owner's projects folder: the root of every session while isolation is off.
    std::filesystem::path sharedRootPath() const;
    void setSharedRoot(std::filesystem::path root) override;

private:
    struct VerificationContext {
        std::string deviceID;
        std::string jwkX;
        bool armed = false;
    };

    VerificationContext verificationContext() const;
    bool isArmedLocked() const;
    void rememberTicket(const std::string& subject, const std::string& ticket);
    void restoreTickets();
    void deleteTicketsFile();
    std::filesystem::path ticketsFileURL() const;
    std::filesystem::path tenantsFolder() const;
    std::filesystem::path teamSharedFolder() const;
    void linkTeamShared(const std::filesystem::path& projects);
    void lendToTeammateAccount(const std::filesystem::path& tenantRoot);

    const Clock& clock_;
    mutable std::mutex lock_;
    bool armed_ = false;
    std::string deviceID_;
    std::string jwkX_;
    std::int64_t lastEpoch_ = -1;
    std::string organizationID_;
    std::filesystem::path sharedRoot_;
    std::map<std::string, TicketClaims> sessions_;
    HostToolsSync hostToolsSync_;
    SigningEnvironment signingEnvironment_;
    HostToolPath hostToolPath_;
    HostToolFolders hostToolFolders_;
    std::mutex ticketsFileLock_;
};

}  // namespace velto
