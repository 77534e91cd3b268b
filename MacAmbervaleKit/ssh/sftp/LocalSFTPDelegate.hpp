#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MacAmbervaleKit/files/PathJailRoots.hpp"
#include "MacAmbervaleKit/ssh/sftp/LocalSFTPDirectoryHandle.hpp"
#include "MacAmbervaleKit/ssh/sftp/LocalSFTPFileHandle.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPAttributes.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPJailedPath.hpp"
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
// Requests that act on a name itself (LSTAT, READLINK, REMOVE, RMDIR, RENAME,
// the link path of SYMLINK) resolve the links of the folders above it but not
// of the name: removing a link removes the link, not what it points to.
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

    LocalSFTPFileHandle open(const std::string& path, std::uint32_t flags, const SFTPAttributes& attributes,
                             const User& user) const;
    // Up to `length` bytes at `offset` into `buffer`; 0 at the end of the file.
    std::size_t read(const LocalSFTPFileHandle& file, std::uint64_t offset, char* buffer, std::size_t length) const;
    void write(const LocalSFTPFileHandle& file, std::uint64_t offset, std::string_view data) const;
    void close(LocalSFTPFileHandle& file) const;
    SFTPAttributes fstat(const LocalSFTPFileHandle& file) const;
    void fsetstat(const LocalSFTPFileHandle& file, const SFTPAttributes& attributes) const;

    SFTPAttributes stat(const std::string& path, const User& user) const;
    SFTPAttributes lstat(const std::string& path, const User& user) const;
    void setstat(const std::string& path, const SFTPAttributes& attributes, const User& user) const;

    LocalSFTPDirectoryHandle opendir(const std::string& path, const User& user) const;
    // The next batch of at most 40 entries; empty once the listing is out.
    std::vector<SFTPNameEntry> readdir(LocalSFTPDirectoryHandle& directory) const;

    void remove(const std::string& path, const User& user) const;
    void rmdir(const std::string& path, const User& user) const;
    void mkdir(const std::string& path, const SFTPAttributes& attributes, const User& user) const;
    void rename(const std::string& oldPath, const std::string& newPath, const User& user) const;
    SFTPNameEntry realpath(const std::string& path, const User& user) const;
    SFTPNameEntry readlink(const std::string& path, const User& user) const;
    // The order of OpenSSH's client: the link's target first, then the link.
    void symlink(const std::string& targetPath, const std::string& linkPath, const User& user) const;

    PathJailRoots rootsFor(const User& user) const;
    // The client path inside the roots, or SFTPError pathEscape.
    SFTPJailedPath resolveSFTPPath(const std::string& path, const PathJailRoots& roots, FinalLink finalLink) const;
    // What a client calls a path that has its links resolved.
    static std::string virtualPath(const std::filesystem::path& resolved, const PathJailRoots& roots);

    // "Shared" once "/" is stripped from both ends and white space from the
    // rest, in any letter case: the mount of the team-shared folder.
    static bool isSharedMountPath(std::string_view path);
    // An entry name as it may go to a client: the text before any NUL, cut
    // by whole characters to 512 bytes; the fallback when nothing remains.
    static std::optional<std::string> sanitizedEntryName(std::string_view name,
                                                         const std::optional<std::string>& fallback);
    // "drwxr-xr-x" or "-rw-r--r--", " 1 velto staff ", the size, the fixed
    // date " Jan 1 00:00 " and the name.
    static std::string sftpLongName(const std::string& name, const SFTPAttributes& attributes, bool isDirectory);

private:
    void refuseSharedMutation(const std::string& path, const PathJailRoots& roots) const;
    void refuseRoot(const SFTPJailedPath& jailed, const PathJailRoots& roots, const std::string& path) const;
    std::optional<SFTPNameEntry> directoryEntry(int directory, const std::string& name) const;
    void log(const std::string& message) const;

    std::filesystem::path root_;
    RootsProvider rootsProvider_;
    LogFunction log_;
};

}  // namespace velto
