#include "MacAmbervaleKit/ssh/sftp/SFTPTeamRoots.hpp"

#include <optional>
#include <utility>

#include "MacAmbervaleKit/files/PathJail.hpp"

namespace velto::SFTPTeamRoots {

LocalSFTPDelegate::RootsProvider provider(std::shared_ptr<ITeamIsolation> isolation,
                                          std::filesystem::path projectsRoot) {
    projectsRoot = PathJail::standardize(projectsRoot);
    return [isolation = std::move(isolation), projectsRoot](const LocalSFTPDelegate::User& user) {
        // The teammate's folder is asked for first: armed, it is never the
        // host's projects root, so isolation switched on or off meanwhile
        // cannot hand a teammate the host's roots.
        std::filesystem::path base = PathJail::standardize(isolation->tenantProjectsRoot(user, projectsRoot));
        if (base == projectsRoot) return PathJailRoots::unisolated(projectsRoot);
        // The team-shared folder is a root of its own, so the teammate's
        // "Shared" link leads inside the roots and "/Shared" is served.
        auto shared = isolation->teamSharedRoot();
        if (shared) shared = PathJail::standardize(*shared);
        return PathJailRoots::teammate(base, shared);
    };
}

}  // namespace velto::SFTPTeamRoots
