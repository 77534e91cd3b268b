#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/UniqueFd.hpp"

namespace velto {

// One folder of a teammate's tree as the host works in it. The teammate
// writes in that tree from its sandbox (as the teammate account, or as the
// host's own user on a host that does not run as root), so any name in it
// may be a link the teammate planted towards the owner's files or the
// system's. The folder is opened below the tenant root without following a
// link on the way (RootDirectory), and every file in it is reached by name
// without following one either: a planted link is refused, never obeyed.
// Failures throw FileSystemError (errno).
class TenantFolder {
public:
    // `relative` below `tenantRoot`, made with the folders above it (mode
    // 0755 before the umask) when missing.
    static TenantFolder make(const std::filesystem::path& tenantRoot, const std::filesystem::path& relative);

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return folder_.get(); }

    // The content of a regular file of that name, at most `maxBytes`; none
    // when it is missing, a link, anything but a regular file, or larger.
    std::optional<std::string> read(const std::string& name, std::size_t maxBytes = 64 * 1024) const;

    // Whether the entry is a regular file (not a link) holding exactly
    // `data` with exactly the permission bits `mode`: what write would leave.
    bool holds(const std::string& name, std::string_view data, mode_t mode) const;

    // Replaces the entry `name` by a new file holding `data`, with `mode`
    // and the folder's group: written under a fresh name, flushed and renamed
    // over it, so a link there is replaced rather than written through.
    void write(const std::string& name, std::string_view data, mode_t mode) const;

    // A new file "<prefix><random><suffix>" holding `data`, with `mode` and
    // the folder's group; answers its name.
    std::string create(const std::string& prefix, const std::string& suffix, std::string_view data,
                       mode_t mode) const;

    // Whether the entry exists, as itself (a link counts as a link).
    bool has(const std::string& name) const;

    // Removes a file or link of that name; a missing one is no error.
    void remove(const std::string& name) const;

    // Removes the entry and, when it is a folder, everything in it, without
    // following any link inside; a missing one is no error.
    void removeTree(const std::string& name) const;

    // The names in the folder, in the order of the listing; none when it
    // cannot be listed.
    std::vector<std::string> names() const;

    // The folder's own group (when given) and mode, set on its descriptor.
    void setAccess(std::optional<gid_t> group, mode_t mode) const;

    // Gives the entry `name`, when this process owns it, to `owner` and
    // `group`: a regular file, or a folder with the regular files directly
    // in it, each changed through a descriptor of its own. A link is neither
    // followed nor changed, nor is a file with a second name (it would hand
    // over whatever that name is too), nor anything this process does not
    // own. Answers whether anything changed hands.
    bool handOver(const std::string& name, uid_t owner, gid_t group) const;

    // The folder's group.
    gid_t group() const;

private:
    TenantFolder(std::filesystem::path path, UniqueFd folder) : path_(std::move(path)), folder_(std::move(folder)) {}

    void giveFolderGroup(int file) const;

    std::filesystem::path path_;
    UniqueFd folder_;
};

}  // namespace velto
