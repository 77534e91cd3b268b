#include "MacAmbervaleKit/files/PathJailRoots.hpp"

#include "MacAmbervaleKit/files/PathJailLexical.hpp"

namespace velto {

PathJailRoots PathJailRoots::unisolated(const std::filesystem::path& projectsRoot) {
    PathJailRoots roots;
    roots.projectsRoot = PathJail::standardize(projectsRoot);
    roots.temporaryRoot = "/tmp";
    return roots;
}

PathJailRoots PathJailRoots::teammate(const std::filesystem::path& teammateProjectsRoot,
                                      const std::optional<std::filesystem::path>& teamSharedRoot) {
    PathJailRoots roots;
    roots.projectsRoot = PathJail::standardize(teammateProjectsRoot);
    roots.temporaryRoot = PathJail::standardize(roots.projectsRoot.parent_path() / "tmp");
    if (teamSharedRoot) roots.teamSharedRoot = PathJail::standardize(*teamSharedRoot);
    roots.isolationArmed = true;
    return roots;
}

std::vector<std::filesystem::path> PathJailRoots::allowedRoots() const {
    std::vector<std::filesystem::path> roots{PathJail::standardize(projectsRoot), PathJail::standardize(temporaryRoot)};
    if (teamSharedRoot) roots.push_back(PathJail::standardize(*teamSharedRoot));
    return roots;
}

}  // namespace velto
