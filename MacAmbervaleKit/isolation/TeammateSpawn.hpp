#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "MacAmbervaleKit/isolation/ITeamIsolation.hpp"
#include "platform/TeammateSandbox.hpp"

namespace velto {

// Where every process started on a teammate's behalf (SSH commands and
// shells, scripts, the coding agent's tools) is put into the teammate
// sandbox. Nothing runs for a teammate unconfined: when the sandbox cannot be
// made, the start fails with TeammateSandboxError, whose text names the cause
// and goes to the log once per cause ("isolation"). A host that runs as root
// names, once, the account its teammates' processes run as.
namespace TeammateSpawn {

// argv confined to the teammate's folders, working in workingDirectory, with
// environment (TeammateEnvironment::build and the caller's own values) as
// its whole environment, started under the name argv0 when one is given (a
// login shell's "-zsh"). The caller starts the answer's argv with the
// answer's environment.
TeammateSandbox::ConfinedCommand confined(ITeamIsolation& isolation, const std::string& userID,
                                          const std::vector<std::string>& argv,
                                          const std::map<std::string, std::string>& environment,
                                          const std::filesystem::path& workingDirectory,
                                          TeammateSandbox::Streams streams, const std::string& argv0 = {},
                                          TeammateSandbox& sandbox = TeammateSandbox::shared());

}  // namespace TeammateSpawn
}  // namespace velto
