#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/statvfs.h>

#include "MacAmbervaleKit/files/PathJailRoots.hpp"
#include "MacAmbervaleKit/ssh/sftp/LocalSFTPDirectoryHandle.hpp"
#include "MacAmbervaleKit/ssh/sftp/LocalSFTPFileHandle.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPAttributes.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPJailedPath.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPLongName.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPNameEntry.hpp"

namespace velto {

// Answers the file requests of SFTP clients with the local file system,
// inside the roots of the session's user. The client sees one tree whose "/"
// is the projects root; "/tmp" names the temporary root and, with team
// isolation on, "/Shared" the team-shared folder.
//
// Every path is cleaned, its links resolved and checked against the roots
// (a path escape fails the request), and the operation itself then works
// through a descriptor of the root that holds the path (RootDirectory), so
// nothing that changes on disk after the check can lead it out.
//
// Requests that act on a name itself (LSTAT, READLINK, REMOVE, RMDIR, RENAME
// and its replacing and hard-link kin, the link path of SYMLINK) resolve the
// links of the folders above it but not of the name: removing a link removes
// the link, not what it points to.
//
// A file or folder created with permission bits (OPEN, MKDIR) gets them less
// the host's umask, as any program the user runs would; without bits it gets
// 0666 or 0777 less the umask. Attributes tell the owner and group as numbers.
//
// Failures are thrown as SFTPError (or the roots provider's Error). The
// delegate keeps no state between requests; handles belong to the session.
class LocalSFTPDelegate {
public:
    using User = std::optional<std::string>;
    // The roots of a user at this moment; may throw (a teammate without a
    // valid ticket), which fails the request with the error's text.
    using RootsProvider = std::function<PathJailRoots(const User& user)>;
    // Receives each log line of the "sftp" category.
    using LogFunction = std::function<void(const std::string& message)>;

    enum class FinalLink { follow, keep };

    // Without a provider the roots are the unisolated ones of `root`; without
    // a log function lines go to the host's log.
    explicit LocalSFTPDelegate(std::filesystem::path root, RootsProvider rootsProvider = {}, LogFunction log = {});

    const std::filesystem::path& root() const noexcept { return root_; }

    // The attributes' permission bits are those of a file it creates; an
    // existing file keeps its own.
    LocalSFTPFileHandle open(const std::string& path, std::uint32_t flags, const SFTPAttributes& attributes,
                             const User& user) const;
    // Up to `length` bytes at `offset` into `buffer`; 0 at the end of the file.
    std::size_t read(const LocalSFTPFileHandle& file, std::uint64_t offset, char* buffer, std::size_t length) const;
    void write(const LocalSFTPFileHandle& file, std::uint64_t offset, std::string_view data) const;
    void close(LocalSFTPFileHandle& file) const;
    // Flushes the open file's data to the disk.
    void fsync(const LocalSFTPFileHandle& file) const;
    SFTPAttributes fstat(const LocalSFTPFileHandle& file) const;
    void fsetstat(const LocalSFTPFileHandle& file, const SFTPAttributes& attributes) const;

    SFTPAttributes stat(const std::string& path, const User& user) const;
    SFTPAttributes lstat(const std::string& path, const User& user) const;
    void setstat(const std::string& path, const SFTPAttributes& attributes, const User& user) const;

    LocalSFTPDirectoryHandle opendir(const std::string& path, const User& user) const;
    // The listing holds "." and ".." first; ".." of a root is the root itself,
    // as at the top of a chroot. The next batch of at most 40 entries; empty
    // once the listing is out.
    std::vector<SFTPNameEntry> readdir(LocalSFTPDirectoryHandle& directory) const;

    // A folder is removed with everything in it (links inside are removed
    // themselves, never followed).
    void remove(const std::string& path, const User& user) const;
    // Only an empty folder; otherwise fails with rmdir(2)'s cause: "Directory
    // not empty" (ENOTEMPTY), ENOTDIR for anything that is not a folder,
    // EINVAL for a path ending in "." (ENOTEMPTY for "..").
    void rmdir(const std::string& path, const User& user) const;
    // Missing folders above it are made with 0777 less the umask; the folder
    // itself with the attributes' permission bits. Fails with EEXIST ("File
    // exists") when the last name is taken, changing nothing.
    void mkdir(const std::string& path, const SFTPAttributes& attributes, const User& user) const;
    // Fails onto an existing name.
    void rename(const std::string& oldPath, const std::string& newPath, const User& user) const;
    // Replaces an existing name at once (rename(2)): nobody sees it missing.
    void posixRename(const std::string& oldPath, const std::string& newPath, const User& user) const;
    // A second name for the file oldPath names (a link is linked, not followed).
    void hardlink(const std::string& oldPath, const std::string& newPath, const User& user) const;
    // The client path of an existing item, or of a missing one whose folder
    // exists (as OpenSSH's server answers: its client asks before it creates
    // a folder it uploads into); a deeper missing path fails.
    SFTPNameEntry realpath(const std::string& path, const User& user) const;
    // The link's text; an absolute target inside the roots as the client
    // calls it ("/…", "/tmp/…", "/Shared/…").
    SFTPNameEntry readlink(const std::string& path, const User& user) const;
    // A relative target is stored as sent (it is taken from the link's folder
    // only to check where it leads); an absolute one is a client path and is
    // stored as the host path it maps to. A target that leads out of the
    // roots is a path escape.
    void symlink(const std::string& targetPath, const std::string& linkPath, const User& user) const;
    // The file system that holds the path, or the open file.
    struct statvfs fileSystemStats(const std::string& path, const User& user) const;
    struct statvfs fileSystemStats(const LocalSFTPFileHandle& file) const;

    PathJailRoots rootsFor(const User& user) const;
    // The client path inside the roots, or SFTPError pathEscape.
    SFTPJailedPath resolveSFTPPath(const std::string& path, const PathJailRoots& roots, FinalLink finalLink) const;
    // What a client calls a path that has its links resolved.
    static std::string virtualPath(const std::filesystem::path& resolved, const PathJailRoots& roots);
    // What a client is told a link's text is: a relative text unchanged, an
    // absolute one inside the roots in the client's view, any other as it is.
    static std::string clientLinkTarget(const std::string& target, const PathJailRoots& roots);

    // "Shared" once "/" is stripped from both ends and white space from the
    // rest, in any letter case: the mount of the team-shared folder.
    static bool isSharedMountPath(std::string_view path);
    // An entry name as it may go to a client: the text before any NUL, cut
    // by whole characters to 512 bytes; the fallback when nothing remains.
    static std::optional<std::string> sanitizedEntryName(std::string_view name,
                                                         const std::optional<std::string>& fallback);

    // Writes one line of the "sftp" category.
    void log(const std::string& message) const;

private:
    enum class Existing { keep, replace };
    // Both paths guarded and mapped, then `act` runs below the two roots'
    // descriptors with the two parent folders and names.
    template <class Act>
    void actOnTwoNames(const std::string& oldPath, const std::string& newPath, const User& user, Existing existing,
                       Act&& act) const;
    // The path guarded (no change of "/Shared", no root) and mapped with its
    // final link kept, then `act` runs below the root's descriptor with the
    // parent folder and the name.
    template <class Act>
    void actOnOneName(const std::string& path, const User& user, Act&& act) const;
    void refuseSharedMutation(const std::string& path, const PathJailRoots& roots) const;
    void refuseRoot(const SFTPJailedPath& jailed, const PathJailRoots& roots, const std::string& path) const;
    // The entry `name` of the listing, with the attributes of statName in the folder.
    std::optional<SFTPNameEntry> directoryEntry(int directory, const std::string& name, const std::string& statName,
                                                SFTPLongName& longName) const;
    std::string storedLinkTarget(const std::string& target, const SFTPJailedPath& link,
                                 const PathJailRoots& roots) const;

    std::filesystem::path root_;
    RootsProvider rootsProvider_;
    LogFunction log_;
};

}  // namespace velto
