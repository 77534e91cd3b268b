#include "MacAmbervaleKit/isolation/TeammateSpawn.hpp"

#include <mutex>
#include <set>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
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

}  // namespace

std::vector<std::string> TeammateSpawn::confined(ITeamIsolation& isolation, const std::string& userID,
                                                 const std::vector<std::string>& argv,
                                                 const std::filesystem::path& workingDirectory,
                                                 TeammateSandbox::Streams streams, TeammateSandbox& sandbox) {
    try {
        noteMissingScopes();
        auto confinement = isolation.confinement(userID);
        confinement.teammate = userID;
        return sandbox.confine(confinement, argv, workingDirectory, streams);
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
