#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velto {

// The PATH given to exec children, shells and the host coding agent: the
// user's own tool folders and the package-manager folders first, then the
// PATH the child would otherwise have (or the system folders when it has
// none). A teammate's PATH keeps nothing from the owner's home folder.
std::string childSearchPath(const std::optional<std::string>& existingPath, bool tenant);
std::string childSearchPath(const std::optional<std::string>& existingPath, bool tenant,
                            const std::filesystem::path& home);

// The PATH without the entries that are the home folder or lie inside it.
std::string removingHomeEntries(const std::string& path);
std::string removingHomeEntries(const std::string& path, const std::filesystem::path& home);

}  // namespace velto
