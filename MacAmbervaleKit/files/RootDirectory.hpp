#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>

#include "platform/UniqueFd.hpp"

namespace velto {

// An open root folder below which file operations work by descriptor, so a
// link swapped in after a path was checked cannot lead them out of it.
//
// The relative paths given here are the jail's answers: cleaned, with their
// links already resolved. So no component may be a link: one that appears
// anyway (swapped in since the check) fails the call instead of being
// followed. The kernel enforces this with openat2(RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS) where it has that call; elsewhere each component is
// opened on its own with O_NOFOLLOW. Failures throw FileSystemError (errno).
class RootDirectory {
public:
    explicit RootDirectory(const std::filesystem::path& root);

    int fd() const noexcept { return root_.get(); }

    // `relative` below the root ("" is the root itself), with open(2) flags.
    UniqueFd open(const std::filesystem::path& relative, int flags, mode_t mode = 0) const;

    // The folder holding the last component of `relative` (which must not be
    // empty), and that component, for the *at calls that act on a name
    // itself (unlink, rename, symlink, readlink, lstat).
    std::pair<UniqueFd, std::string> openParent(const std::filesystem::path& relative) const;

    // Creates `relative` and any missing folders above it; an existing folder is fine.
    void makeDirectories(const std::filesystem::path& relative, mode_t mode) const;

    // Tests take the component-by-component road on a kernel that has openat2.
    static void setKernelResolveEnabledForTesting(bool enabled);

private:
    UniqueFd openByComponents(const std::filesystem::path& relative, int flags, mode_t mode) const;

    UniqueFd root_;
};

}  // namespace velto
