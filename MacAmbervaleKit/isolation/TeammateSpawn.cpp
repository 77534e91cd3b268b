#include "MacAmbervaleKit/isolation/TeammateSpawn.hpp"

#include <unistd.h>

#include <mutex>
#include <set>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/isolation/HostSigningTool.hpp"
#include "platform/LandlockScope.hpp"

namespace velto {
namespace {

// A missing bwrap fails every teammate start alike: the owner reads the
// cause once, not once per command.
void logOnce(const std::string& cause) {
    static std::mutex lock;
    static std::set<std::string> logged;
    {
        std::lock_guard guard(lock);
        if (!logged.insert(cause).second) return;
    }
    AmbervaleFileLogger::logLine(cause + "; teammate processes are refused until it is fixed", "isolation");
}

// A kernel without Landlock's scopes still confines the teammate's files and
// processes; what stays in reach is said once.
void noteMissingScopes() {
    static std::once_flag noted;
    std::call_once(noted, [] {
        if (TeammateSandbox::scopesAbstractSockets()) return;
        AmbervaleFileLogger::logLine(
            "teammate sandbox: this kernel cannot scope Landlock (ABI " + std::to_string(LandlockScope::abiVersion()) +
                ", " + std::to_string(LandlockScope::kScopesABI) +
                " needed): teammates' processes can still connect to abstract Unix sockets outside their sandbox",
            "isolation");
    });
}

// Who the teammates' files and processes belong to on a root host is said
// once, with whether the account was made for them.
void noteAccount() {
    static std::once_flag noted;
    std::call_once(noted, [] {
        const auto account = TeammateSandbox::account();
        if (!account) return;
        AmbervaleFileLogger::logLine(std::string("teammate sandbox: the host runs as root; teammates' processes run as ") +
                                         (account->madeNow ? "the account made for them, " : "the account ") +
                                         account->name + " (uid " + std::to_string(account->uid) + ")",
                                     "isolation");
    });
}

}  // namespace

TeammateSandbox::ConfinedCommand TeammateSpawn::confined(ITeamIsolation& isolation, const std::string& userID,
                                                         const std::vector<std::string>& argv,
                                                         const std::map<std::string, std::string>& environment,
                                                         const std::filesystem::path& workingDirectory,
                                                         TeammateSandbox::Streams streams, const std::string& argv0,
                                                         TeammateSandbox& sandbox) {
    try {
        noteMissingScopes();
        auto confinement = isolation.confinement(userID);
        confinement.teammate = userID;
        // The keychain tool the teammate's signing wrappers and the signing
        // store start in the sandbox, read-only at its own path.
        if (const auto tool = HostSigningTool::path(); ::access(tool.c_str(), X_OK) == 0) {
            confinement.toolFolders.push_back(tool);
        }
        auto command = sandbox.confine(confinement, argv, environment, workingDirectory, streams, argv0);
        noteAccount();
        return command;
    } catch (const TeammateSandboxError& error) {
        logOnce(error.message());
        throw;
    } catch (const std::exception& error) {
        const std::string cause = std::string("teammate sandbox unavailable: ") + error.what();
        logOnce(cause);
        throw TeammateSandboxError(cause);
    }
}

}  // namespace velto
