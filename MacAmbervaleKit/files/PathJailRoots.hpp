#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace velto {

// The folders one requester may touch, decided by the caller from the state
// of team isolation: the jail itself reads no isolation state, so scripts,
// SFTP and tests hand it the roots of the moment.
//
// `projectsRoot` is what an SFTP client sees as "/" and what relative script
// paths are taken against; `temporaryRoot` is what "/tmp" names. Every root,
// the temporary one included, is checked the same way: nothing that climbs or
// links out of all of them is let through.
struct PathJailRoots {
    std::filesystem::path projectsRoot;
    std::filesystem::path temporaryRoot;
    std::optional<std::filesystem::path> teamSharedRoot;
    bool isolationArmed = false;

    // Isolation off: the host's projects root and the system's "/tmp".
    static PathJailRoots unisolated(const std::filesystem::path& projectsRoot);

    // Isolation armed: the teammate's Projects folder, the "tmp" folder beside
    // it and, when the team has one, the team-shared folder.
    static PathJailRoots teammate(const std::filesystem::path& teammateProjectsRoot,
                                  const std::optional<std::filesystem::path>& teamSharedRoot);

    // The roots in the order they are searched: projects, temporary, shared;
    // each standardised, links not yet resolved.
    std::vector<std::filesystem::path> allowedRoots() const;
};

}  // namespace velto
