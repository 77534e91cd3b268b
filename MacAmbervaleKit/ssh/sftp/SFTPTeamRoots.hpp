#pragma once

#include <filesystem>
#include <memory>

#include "MacAmbervaleKit/isolation/ITeamIsolation.hpp"
#include "MacAmbervaleKit/ssh/sftp/LocalSFTPDelegate.hpp"

namespace velto {

// The SFTP roots of an SSH user, read from team isolation at every request:
// while it is off, the host's projects root and the system's /tmp; while it
// is armed, the teammate's Projects folder, the "tmp" folder beside it and
// the organisation's shared folder.
// A teammate without a valid ticket, or a user name that is no team
// identity, fails the request with the isolation's own message.
namespace SFTPTeamRoots {

LocalSFTPDelegate::RootsProvider provider(std::shared_ptr<ITeamIsolation> isolation,
                                          std::filesystem::path projectsRoot);

}  // namespace SFTPTeamRoots
}  // namespace velto
