#include "MacAmbervaleKit/hostagent/HostAgentWorkspacePath.hpp"

#include <system_error>

#include "MacAmbervaleKit/files/PathJail.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto::HostAgentWorkspacePath {

std::vector<std::filesystem::path> allowedRoots(const HostAgentToolContext& context) {
    std::vector<std::filesystem::path> roots{context.workspaceRoot};
    if (!context.projectsRoot.empty()) roots.push_back(context.projectsRoot);
    roots.insert(roots.end(), context.extraAllowedRoots.begin(), context.extraAllowedRoots.end());
    for (auto& root : roots) root = PathJail::resolvingLinks(PathJail::standardize(root));
    return roots;
}

std::filesystem::path resolve(const std::string& path, const HostAgentToolContext& context, bool allowMissing) {
    const std::string trimmed = UnicodeText::trimmed(path);
    const std::filesystem::path named =
        trimmed.starts_with("/") ? std::filesystem::path(trimmed)
        : trimmed.empty()        ? context.workspaceRoot
                                 : context.workspaceRoot / trimmed;
    const std::filesystem::path candidate = PathJail::resolvingLinks(PathJail::standardize(named));
    if (!PathJail::containingRoot(candidate, allowedRoots(context))) {
        throw Error("HostAgent", 3, "Path escapes workspace: " + path);
    }
    std::error_code error;
    if (!allowMissing && !std::filesystem::exists(std::filesystem::symlink_status(candidate, error))) {
        throw Error("HostAgent", 4, "Not found: " + path);
    }
    return candidate;
}

std::filesystem::path rootHolding(const std::filesystem::path& resolved, const HostAgentToolContext& context) {
    const auto roots = allowedRoots(context);
    const auto index = PathJail::containingRoot(resolved, roots);
    if (!index) throw Error("HostAgent", 3, "Path escapes workspace: " + resolved.string());
    return roots[*index];
}

}  // namespace velto::HostAgentWorkspacePath
