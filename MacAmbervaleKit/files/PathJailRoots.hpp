#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/ThreadFileIdentity.hpp"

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
    // Whose file access work below the roots uses, when it is not the host's
    // own: a teammate's on a host that runs as root (ThreadFileIdentity).
    std::optional<ThreadFileIdentity::Identity> fileIdentity{};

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
