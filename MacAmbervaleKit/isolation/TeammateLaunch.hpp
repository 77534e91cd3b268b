#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MacAmbervaleKit/isolation/ITeamIsolation.hpp"
#include "platform/ProcessRunner.hpp"
#include "platform/TeammateSandbox.hpp"

namespace velto {

// Whom the programs of one request run for, decided once when the request
// is admitted: the teammate, the environment built for it, and how a
// command is put into its sandbox. A request admitted as a teammate's keeps
// this whatever isolation is switched to while it runs, so nothing it
// starts ever falls back to the host's environment or account.
struct TeammateLaunch {
    using Environment = std::map<std::string, std::string>;
    // argv, its whole environment and its working directory → what the
    // caller starts in its place (TeammateSpawn::confined in the host).
    using Confine = std::function<TeammateSandbox::ConfinedCommand(
        const std::vector<std::string>& argv, const Environment& environment,
        const std::filesystem::path& workingDirectory)>;

    std::string userID;
    // The teammate's whole environment (TeammateEnvironment::build): none of
    // the host's variables but the few it allows.
    Environment environment;
    // Where a program runs inside the sandbox unless its request names a
    // folder: the teammate's Projects.
    std::filesystem::path workingDirectory;
    Confine confine;

    // The host's way for a teammate: its environment and folders made now,
    // its commands confined by TeammateSpawn in TeammateSandbox::shared().
    // Throws when the teammate's environment or folders cannot be made.
    // Whether the sandbox itself can be made is found when a command starts.
    static TeammateLaunch prepare(std::shared_ptr<ITeamIsolation> isolation, const std::string& userID);

    // The request as it is started for the teammate: the sandbox's relay in
    // place of argv, the teammate's environment in place of whatever the
    // request carried. Throws TeammateSandboxError when the sandbox cannot
    // be made; the request then runs nowhere.
    ProcessRequest confined(ProcessRequest request) const;

    // One run of a program of the host's own for the teammate (the signing
    // keychain tool, for whichever caller needs it): confined like the
    // teammate's own programs, as the teammate, with
    // TeammateEnvironment::forHostProgram as its whole environment, working
    // in the teammate's home. Its input still comes through the request's
    // standard input. Throws TeammateSandboxError, naming the cause, when the
    // teammate's environment or sandbox cannot be made; nothing then runs.
    static ProcessRequest confinedHostProgram(ITeamIsolation& isolation, const std::string& userID,
                                              ProcessRequest request,
                                              TeammateSandbox& sandbox = TeammateSandbox::shared());
};

}  // namespace velto
