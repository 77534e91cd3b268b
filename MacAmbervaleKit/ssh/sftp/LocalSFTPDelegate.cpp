#include "MacAmbervaleKit/ssh/sftp/LocalSFTPDelegate.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>

#include "MacAmbervaleKit/core/LogLineText.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/files/FileSystemError.hpp"
#include "MacAmbervaleKit/files/PathJail.hpp"
#include "MacAmbervaleKit/files/RootDirectory.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPError.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPProtocol.hpp"
#include "platform/ThreadFileIdentity.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {


constexpr std::size_t kMaximumEntryNameBytes = 512;
constexpr mode_t kNewFileMode = 0666;      // the umask decides the rest,
constexpr mode_t kNewFolderMode = 0777;    // as for any program the user runs

// The permission bits a client sent for something it creates, or the default.
mode_t creationMode(const SFTPAttributes& attributes, mode_t fallback) {
    return attributes.permissions ? static_cast<mode_t>(*attributes.permissions & 07777) : fallback;
}

std::string hex8(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

int openFlags(std::uint32_t flags) {
    int mode = O_RDONLY;
    if ((flags & SFTPProtocol::kOpenRead) && (flags & SFTPProtocol::kOpenWrite)) {
        mode = O_RDWR;
    } else if (flags & SFTPProtocol::kOpenWrite) {
        mode = O_WRONLY;
    }
    if (flags & SFTPProtocol::kOpenAppend) mode |= O_APPEND;
    if (flags & SFTPProtocol::kOpenCreate) mode |= O_CREAT;
    if (flags & SFTPProtocol::kOpenTruncate) mode |= O_TRUNC;
    if (flags & SFTPProtocol::kOpenExclusive) mode |= O_EXCL;
    return mode | O_NOCTTY;
}

template <class Call>
auto translated(Call&& call) {
    try {
        return call();
    } catch (const FileSystemError& error) {
        throw SFTPError::fromErrno(error.errorNumber());
    }
}

// A root folder that fails as SFTP requests do: RootDirectory reports errno
// alone, and the client reads the status SFTPError gives it.
class SFTPRoot {
public:
    explicit SFTPRoot(const std::filesystem::path& root) : root_(translated([&] { return RootDirectory(root); })) {}

    int fd() const noexcept { return root_.fd(); }
    UniqueFd open(const std::filesystem::path& relative, int flags, mode_t mode = 0) const {
        return translated([&] { return root_.open(relative, flags, mode); });
    }
    std::pair<UniqueFd, std::string> openParent(const std::filesystem::path& relative) const {
        return translated([&] { return root_.openParent(relative); });
    }
    void makeDirectories(const std::filesystem::path& relative, mode_t mode) const {
        translated([&] { root_.makeDirectories(relative, mode); });
    }

private:
    RootDirectory root_;
};

struct stat statOf(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw SFTPError::fromErrno(errno);
    return info;
}

struct stat lstatAt(int directory, const std::string& name) {
    struct stat info {};
    if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) throw SFTPError::fromErrno(errno);
    return info;
}

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

timespec timespecOf(std::uint32_t seconds) { return timespec{static_cast<time_t>(seconds), 0}; }

// Size first (as OpenSSH's server does), then mode bits, times, owner. Each
// change is made or the request fails; none is reported without being made.
void applyAttributes(int fd, const SFTPAttributes& attributes, bool openForWriting) {
    std::string path = procPath(fd);  // reaches exactly the inode behind fd
    if (attributes.size) {
        int result = openForWriting ? ::ftruncate(fd, static_cast<off_t>(*attributes.size))
                                    : ::truncate(path.c_str(), static_cast<off_t>(*attributes.size));
        if (result != 0) throw SFTPError::fromErrno(errno);
    }
    if (attributes.permissions && ::chmod(path.c_str(), *attributes.permissions & 07777) != 0) {
        throw SFTPError::fromErrno(errno);
    }
    if (attributes.accessTime && attributes.modificationTime) {
        timespec times[2] = {timespecOf(*attributes.accessTime), timespecOf(*attributes.modificationTime)};
        if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw SFTPError::fromErrno(errno);
    }
    if (attributes.uid && attributes.gid &&
        ::fchownat(fd, "", static_cast<uid_t>(*attributes.uid), static_cast<gid_t>(*attributes.gid), AT_EMPTY_PATH) !=
            0) {
        throw SFTPError::fromErrno(errno);
    }
}

bool isOpenForWriting(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && !(flags & O_PATH);
}

std::vector<std::string> directoryNames(UniqueFd directory) {
    DIR* stream = ::fdopendir(directory.get());
    if (!stream) throw SFTPError::fromErrno(errno);
    directory.release();  // the stream owns it now
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(stream)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    int failure = errno;
    ::closedir(stream);
    if (failure != 0) throw SFTPError::fromErrno(failure);
    return names;
}

// One folder on the way down a tree being removed: its name in the folder
// above, its identity, and its sub-folders still to be emptied.
struct EmptiedFolder {
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<std::string> folders;
};

SFTPError movedDuringRemoval() {
    return SFTPError(SFTPError::Kind::fileSystem, "a folder was moved while it was being removed", ESTALE);
}

UniqueFd openFolderBelow(int parent, const std::string& name) {
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw SFTPError::fromErrno(errno);
    return UniqueFd(fd);
}

// Removes what `folder` holds but its sub-folders, which it names for later.
EmptiedFolder emptyingFolder(int folder, const std::string& name, std::size_t& removed) {
    struct stat self = statOf(folder);
    EmptiedFolder level{name, self.st_dev, self.st_ino, {}};
    UniqueFd listing(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!listing) throw SFTPError::fromErrno(errno);
    for (auto& child : directoryNames(std::move(listing))) {
        if (S_ISDIR(lstatAt(folder, child).st_mode)) {
            level.folders.push_back(std::move(child));
        } else if (::unlinkat(folder, child.c_str(), 0) != 0) {
            throw SFTPError::fromErrno(errno);
        } else {
            ++removed;
        }
    }
    return level;
}

// The emptied folder `level`, if `parent` still holds it under its name.
void removeEmptiedFolder(int parent, const EmptiedFolder& level, std::size_t& removed) {
    struct stat info = lstatAt(parent, level.name);
    if (info.st_dev != level.device || info.st_ino != level.inode) throw movedDuringRemoval();
    if (::unlinkat(parent, level.name.c_str(), AT_REMOVEDIR) != 0) throw SFTPError::fromErrno(errno);
    ++removed;
}

// Deletes a folder and everything in it without following any link: links
// inside are removed themselves. Whatever the depth, only the folder being
// emptied is held open (a descriptor per level ran out of descriptors a
// thousand levels down, halfway through): the walk goes down by name with
// O_NOFOLLOW and back up through "..", which must be the very folder it came
// from, so a folder moved away meanwhile stops the walk instead of leading it
// out of the tree. `removed` counts what is gone.
void removeTree(int parent, const std::string& name, std::size_t& removed) {
    UniqueFd folder = openFolderBelow(parent, name);
    std::vector<EmptiedFolder> levels;
    levels.push_back(emptyingFolder(folder.get(), name, removed));
    while (true) {
        if (!levels.back().folders.empty()) {
            std::string child = std::move(levels.back().folders.back());
            levels.back().folders.pop_back();
            UniqueFd below = openFolderBelow(folder.get(), child);
            levels.push_back(emptyingFolder(below.get(), child, removed));
            folder = std::move(below);
            continue;
        }
        if (levels.size() == 1) break;
        UniqueFd above(::openat(folder.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!above) throw SFTPError::fromErrno(errno);
        struct stat reached = statOf(above.get());
        const EmptiedFolder& expected = levels[levels.size() - 2];
        if (reached.st_dev != expected.device || reached.st_ino != expected.inode) throw movedDuringRemoval();
        removeEmptiedFolder(above.get(), levels.back(), removed);
        levels.pop_back();
        folder = std::move(above);
    }
    removeEmptiedFolder(parent, levels.front(), removed);
}

// What rmdir(2) answers for a path whose last name is "." or "..", or 0.
int finalDotRefusal(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == ".") return EINVAL;
    if (last == "..") return ENOTEMPTY;
    return 0;
}

// "." and ".." first, then the folder's names in byte order.
std::vector<std::string> listedNames(UniqueFd folder) {
    std::vector<std::string> names = directoryNames(std::move(folder));
    std::sort(names.begin(), names.end());
    names.insert(names.begin(), {".", ".."});
    return names;
}

void renameWithoutReplacing(int oldParent, const std::string& oldName, int newParent, const std::string& newName) {
    if (::renameat2(oldParent, oldName.c_str(), newParent, newName.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS) throw SFTPError::fromErrno(errno);
    // A file system without the no-replace flag: check, then move.
    struct stat info {};
    if (::fstatat(newParent, newName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) throw SFTPError::fromErrno(EEXIST);
    if (::renameat(oldParent, oldName.c_str(), newParent, newName.c_str()) != 0) throw SFTPError::fromErrno(errno);
}

std::string relativeBelow(const std::filesystem::path& resolved, const std::filesystem::path& root) {
    const std::string& text = resolved.native();
    const std::string& rootText = root.native();
    if (rootText == "/") return text.substr(1);
    if (text.size() == rootText.size()) return "";
    return text.substr(rootText.size() + 1);
}

std::filesystem::path lexicalCandidate(const std::string& path, const PathJailRoots& roots) {
    if (PathJail::isTemporaryPath(path)) {
        return PathJail::standardize(roots.temporaryRoot.string() + "/" + PathJail::temporaryRemainder(path));
    }
    if (path.empty() || path == "." || path == "/") return PathJail::standardize(roots.projectsRoot);
    // An absolute and a relative path with the same components name the same
    // file: there is no current folder, "/" is the projects root.
    std::string rest = path.starts_with("/") ? path.substr(1) : path;
    return PathJail::standardize(roots.projectsRoot.string() + "/" + rest);
}

std::string joinedPath(const std::filesystem::path& folder, const std::string& name) {
    return folder.native() == "/" ? "/" + name : folder.native() + "/" + name;
}

// The client's name of a path below roots[index]: the projects root is "/",
// the temporary root "/tmp", the team-shared folder "/Shared".
std::string mountedPath(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots,
                        std::size_t index) {
    static const std::vector<std::string> mounts{"/", "/tmp", "/Shared"};
    std::string below = relativeBelow(path, roots[index]);
    if (below.empty()) return mounts[index];
    return mounts[index] == "/" ? "/" + below : mounts[index] + "/" + below;
}

}  // namespace

LocalSFTPDelegate::LocalSFTPDelegate(std::filesystem::path root, RootsProvider rootsProvider, LogFunction log)
    : root_(PathJail::standardize(root)), rootsProvider_(std::move(rootsProvider)), log_(std::move(log)) {}

void LocalSFTPDelegate::log(const std::string& message) const {
    if (log_) {
        log_(message);
    } else {
        AmbervaleFileLogger::logLine(message, "sftp");
    }
}

PathJailRoots LocalSFTPDelegate::rootsFor(const User& user) const {
    if (rootsProvider_) return rootsProvider_(user);
    return PathJailRoots::unisolated(root_);
}

SFTPJailedPath LocalSFTPDelegate::resolveSFTPPath(const std::string& path, const PathJailRoots& roots,
                                                  FinalLink finalLink) const {
    std::vector<std::filesystem::path> lexicalRoots = roots.allowedRoots();
    std::vector<std::filesystem::path> resolvedRoots = PathJail::allowedRoots(roots);
    std::filesystem::path candidate = lexicalCandidate(path, roots);
    std::optional<std::filesystem::path> resolved;
    for (std::size_t index = 0; index < lexicalRoots.size() && !resolved; ++index) {
        if (candidate == lexicalRoots[index]) resolved = resolvedRoots[index];
    }
    auto resolvingLinks = [&](const std::filesystem::path& path) {
        return PathJail::resolvingLinksBelow(path, lexicalRoots, resolvedRoots);
    };
    if (!resolved && finalLink == FinalLink::follow) resolved = resolvingLinks(candidate);
    if (!resolved) {
        resolved = candidate.native() == "/" ? candidate
                                             : std::filesystem::path(joinedPath(
                                                   resolvingLinks(candidate.parent_path()),
                                                   candidate.filename().native()));
    }
    auto index = PathJail::containingRoot(*resolved, resolvedRoots);
    if (!index) {
        log("SFTP path escape '" + LogLineText::clientText(path) + "'");
        throw SFTPError::pathEscape(path);
    }
    return SFTPJailedPath{resolvedRoots[*index], relativeBelow(*resolved, resolvedRoots[*index]), *resolved};
}

std::string LocalSFTPDelegate::virtualPath(const std::filesystem::path& resolved, const PathJailRoots& roots) {
    std::vector<std::filesystem::path> resolvedRoots = PathJail::allowedRoots(roots);
    auto index = PathJail::containingRoot(resolved, resolvedRoots);
    return index ? mountedPath(resolved, resolvedRoots, *index) : "/";
}

std::string LocalSFTPDelegate::clientLinkTarget(const std::string& target, const PathJailRoots& roots) {
    if (!target.starts_with("/")) return target;
    std::filesystem::path path = PathJail::standardize(target);
    // Links made here hold paths below the roots with their links resolved;
    // links made on the host may name a root as it is written.
    for (const auto& candidates : {PathJail::allowedRoots(roots), roots.allowedRoots()}) {
        if (auto index = PathJail::containingRoot(path, candidates)) return mountedPath(path, candidates, *index);
    }
    return target;
}

bool LocalSFTPDelegate::isSharedMountPath(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string trimmed = UnicodeText::trimmed(path);
    return UnicodeText::lowercased(trimmed) == "shared";
}

std::optional<std::string> LocalSFTPDelegate::sanitizedEntryName(std::string_view name,
                                                                 const std::optional<std::string>& fallback) {
    // Names travel as they are on disk: trimming blanks would show a client
    // "a" for a file called "a " and send its next request to another file.
    std::string cleaned(name.substr(0, name.find('\0')));
    std::size_t characters = UnicodeText::characterCount(cleaned);
    while (cleaned.size() > kMaximumEntryNameBytes && characters > 0) {
        cleaned = UnicodeText::characterPrefix(cleaned, --characters);
    }
    if (cleaned.empty()) return fallback;
    return cleaned;
}

void LocalSFTPDelegate::refuseSharedMutation(const std::string& path, const PathJailRoots& roots) const {
    if (!roots.isolationArmed || !isSharedMountPath(path)) return;
    log("SFTP blocked mutating /Shared mount '" + LogLineText::clientText(path) + "'");
    throw SFTPError::pathEscape(path);
}

void LocalSFTPDelegate::refuseRoot(const SFTPJailedPath& jailed, const PathJailRoots& roots,
                                   const std::string& path) const {
    // A root, or a folder that holds one (a projects root kept inside the
    // temporary folder), is never removed or moved away from under a session.
    for (const auto& root : PathJail::allowedRoots(roots)) {
        if (PathJail::isInside(root, jailed.absolute)) throw SFTPError::rootProtected(path);
    }
}

LocalSFTPFileHandle LocalSFTPDelegate::open(const std::string& path, std::uint32_t flags,
                                            const SFTPAttributes& attributes, const User& user) const {
    log("SFTP open '" + LogLineText::clientText(path) + "' flags=" + hex8(flags));
    PathJailRoots roots = rootsFor(user);
    if (flags & (SFTPProtocol::kOpenWrite | SFTPProtocol::kOpenCreate | SFTPProtocol::kOpenTruncate | SFTPProtocol::kOpenAppend | SFTPProtocol::kOpenExclusive)) {
        refuseSharedMutation(path, roots);
    }
    SFTPJailedPath jailed;
    try {
        jailed = resolveSFTPPath(path, roots, FinalLink::follow);
    } catch (const std::exception& error) {
        log("SFTP open resolve fail '" + LogLineText::clientText(path) + "': " + LogLineText::clientText(error.what()));
        throw;
    }
    try {
        const SFTPRoot root(jailed.root);
        const ThreadFileIdentity identity(roots.fileIdentity);
        UniqueFd fd = root.open(jailed.relative, openFlags(flags), creationMode(attributes, kNewFileMode));
        return LocalSFTPFileHandle{std::move(fd), jailed.absolute, roots.fileIdentity};
    } catch (const SFTPError& error) {
        log("SFTP open fail '" + LogLineText::clientText(path) + "': " + LogLineText::clientText(error.what()));
        if (error.errorNumber() == EEXIST && (flags & SFTPProtocol::kOpenExclusive)) throw SFTPError::fileAlreadyExists(path);
        throw;
    }
}

std::size_t LocalSFTPDelegate::read(const LocalSFTPFileHandle& file, std::uint64_t offset, char* buffer,
                                    std::size_t length) const {
    ssize_t count;
    do {
        count = ::pread(file.handle.get(), buffer, length, static_cast<off_t>(offset));
    } while (count < 0 && errno == EINTR);
    if (count < 0) throw SFTPError::fromErrno(errno);
    return static_cast<std::size_t>(count);
}

void LocalSFTPDelegate::write(const LocalSFTPFileHandle& file, std::uint64_t offset, std::string_view data) const {
    while (!data.empty()) {
        ssize_t count = ::pwrite(file.handle.get(), data.data(), data.size(), static_cast<off_t>(offset));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw SFTPError::fromErrno(errno);
        if (count == 0) throw SFTPError::fromErrno(ENOSPC);
        data.remove_prefix(static_cast<std::size_t>(count));
        offset += static_cast<std::uint64_t>(count);
    }
}

void LocalSFTPDelegate::fsync(const LocalSFTPFileHandle& file) const {
    if (::fsync(file.handle.get()) != 0) throw SFTPError::fromErrno(errno);
}

void LocalSFTPDelegate::close(LocalSFTPFileHandle& file) const {
    // A failed close can be the first news of a write that did not reach the disk.
    if (::close(file.handle.release()) != 0 && errno != EINTR) throw SFTPError::fromErrno(errno);
}

SFTPAttributes LocalSFTPDelegate::fstat(const LocalSFTPFileHandle& file) const {
    return SFTPAttributes::from(statOf(file.handle.get()));
}

void LocalSFTPDelegate::fsetstat(const LocalSFTPFileHandle& file, const SFTPAttributes& attributes) const {
    const ThreadFileIdentity identity(file.fileIdentity);
    applyAttributes(file.handle.get(), attributes, isOpenForWriting(file.handle.get()));
}

SFTPAttributes LocalSFTPDelegate::stat(const std::string& path, const User& user) const {
    try {
        const PathJailRoots roots = rootsFor(user);
        SFTPJailedPath jailed = resolveSFTPPath(path, roots, FinalLink::follow);
        const SFTPRoot root(jailed.root);
        const ThreadFileIdentity identity(roots.fileIdentity);
        UniqueFd fd = root.open(jailed.relative, O_PATH);
        return SFTPAttributes::from(statOf(fd.get()));
    } catch (const std::exception& error) {
        log("SFTP stat fail '" + LogLineText::clientText(path) + "': " + LogLineText::clientText(error.what()));
        throw;
    }
}

SFTPAttributes LocalSFTPDelegate::lstat(const std::string& path, const User& user) const {
    try {
        const PathJailRoots roots = rootsFor(user);
        SFTPJailedPath jailed = resolveSFTPPath(path, roots, FinalLink::keep);
        SFTPRoot root(jailed.root);
        const ThreadFileIdentity identity(roots.fileIdentity);
        if (jailed.isRoot()) return SFTPAttributes::from(statOf(root.fd()));
        auto [parent, name] = root.openParent(jailed.relative);
        return SFTPAttributes::from(lstatAt(parent.get(), name));
    } catch (const std::exception& error) {
        log("SFTP stat fail '" + LogLineText::clientText(path) + "': " + LogLineText::clientText(error.what()));
        throw;
    }
}

void LocalSFTPDelegate::setstat(const std::string& path, const SFTPAttributes& attributes, const User& user) const {
    const PathJailRoots roots = rootsFor(user);
    SFTPJailedPath jailed = resolveSFTPPath(path, roots, FinalLink::follow);
    const SFTPRoot root(jailed.root);
    const ThreadFileIdentity identity(roots.fileIdentity);
    UniqueFd fd = root.open(jailed.relative, O_PATH);
    applyAttributes(fd.get(), attributes, false);
}

LocalSFTPDirectoryHandle LocalSFTPDelegate::opendir(const std::string& path, const User& user) const {
    const PathJailRoots roots = rootsFor(user);
    SFTPJailedPath jailed = resolveSFTPPath(path, roots, FinalLink::follow);
    log("SFTP opendir '" + LogLineText::clientText(path) + "' → " + LogLineText::clientText(jailed.absolute.string()));
    const SFTPRoot root(jailed.root);
    const ThreadFileIdentity identity(roots.fileIdentity);
    UniqueFd folder = root.open(jailed.relative, O_RDONLY | O_DIRECTORY);
    UniqueFd listing(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    if (!listing) throw SFTPError::fromErrno(errno);
    LocalSFTPDirectoryHandle directory;
    SFTPLongName longName(std::time(nullptr));
    for (const auto& name : listedNames(std::move(listing))) {
        // Above a root lies what the session may not see: there ".." is the root.
        const std::string& statName = name == ".." && jailed.isRoot() ? std::string(".") : name;
        if (auto entry = directoryEntry(folder.get(), name, statName, longName)) {
            directory.listing.push_back(std::move(*entry));
        }
    }
    log("SFTP opendir '" + LogLineText::clientText(path) + "' entries=" + std::to_string(directory.listing.size()));
    return directory;
}

std::optional<SFTPNameEntry> LocalSFTPDelegate::directoryEntry(int directory, const std::string& name,
                                                               const std::string& statName,
                                                               SFTPLongName& longName) const {
    struct stat info {};
    if (::fstatat(directory, statName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        log("SFTP skip '" + LogLineText::clientText(name) + "': " + SFTPError::fromErrno(errno).what());
        return std::nullopt;
    }
    auto cleaned = sanitizedEntryName(name, std::nullopt);
    if (!cleaned) {
        log("SFTP skip invalid name '" + LogLineText::clientText(name) + "'");
        return std::nullopt;
    }
    SFTPAttributes attributes = SFTPAttributes::from(info);
    std::string longname = longName(*cleaned, info);
    return SFTPNameEntry{*cleaned, sanitizedEntryName(longname, cleaned).value_or(*cleaned), attributes};
}

std::vector<SFTPNameEntry> LocalSFTPDelegate::readdir(LocalSFTPDirectoryHandle& directory) const {
    std::size_t start = std::min(directory.sent, directory.listing.size());
    std::size_t end = std::min(start + SFTPProtocol::kDirectoryBatchSize, directory.listing.size());
    directory.sent = end;
    return {directory.listing.begin() + static_cast<std::ptrdiff_t>(start),
            directory.listing.begin() + static_cast<std::ptrdiff_t>(end)};
}

template <class Act>
void LocalSFTPDelegate::actOnOneName(const std::string& path, const User& user, Act&& act) const {
    PathJailRoots roots = rootsFor(user);
    refuseSharedMutation(path, roots);
    SFTPJailedPath jailed = resolveSFTPPath(path, roots, FinalLink::keep);
    refuseRoot(jailed, roots, path);
    const SFTPRoot root(jailed.root);
    const ThreadFileIdentity identity(roots.fileIdentity);
    auto [parent, name] = root.openParent(jailed.relative);
    act(parent.get(), name);
}

void LocalSFTPDelegate::remove(const std::string& path, const User& user) const {
    actOnOneName(path, user, [&](int parent, const std::string& name) {
        // The jail reads "dir/." and "dir/sub/.." as "dir"; unlink(2) refuses
        // them, and a client that sent one never asked for dir and all it
        // holds to go.
        if (finalDotRefusal(path) != 0) throw SFTPError::fromErrno(EINVAL);
        if (!S_ISDIR(lstatAt(parent, name).st_mode)) {
            if (::unlinkat(parent, name.c_str(), 0) != 0) throw SFTPError::fromErrno(errno);
            return;
        }
        std::size_t removed = 0;
        try {
            removeTree(parent, name, removed);
        } catch (const SFTPError& error) {
            // A folder removed in part is worth a line: the client is told
            // only that it failed.
            log("SFTP remove fail '" + LogLineText::clientText(path) + "': " + error.what() + " (" +
                std::to_string(removed) + " entries removed)");
            throw;
        }
    });
}

void LocalSFTPDelegate::rmdir(const std::string& path, const User& user) const {
    actOnOneName(path, user, [&path](int parent, const std::string& name) {
        // The jail reads "dir/." as "dir"; rmdir(2) refuses such a name, and
        // a client that sent it never asked for dir to go.
        if (int refusal = finalDotRefusal(path)) throw SFTPError::fromErrno(refusal);
        if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) return;
        // Programs (git among them) rely on RMDIR failing for a folder that
        // still holds something; POSIX lets rmdir(2) say so with EEXIST too,
        // and the client is told one cause for both.
        throw SFTPError::fromErrno(errno == EEXIST ? ENOTEMPTY : errno);
    });
}

void LocalSFTPDelegate::mkdir(const std::string& path, const SFTPAttributes& attributes, const User& user) const {
    PathJailRoots roots = rootsFor(user);
    refuseSharedMutation(path, roots);
    // The last name is made by this call or the call fails, as with mkdir(2):
    // scripts take a lock by making a folder, and exactly one of them may win.
    // A link there is the name itself, never the folder it leads to.
    SFTPJailedPath jailed = resolveSFTPPath(path, roots, FinalLink::keep);
    if (jailed.isRoot()) throw SFTPError::fromErrno(EEXIST);
    const SFTPRoot root(jailed.root);
    const ThreadFileIdentity identity(roots.fileIdentity);
    root.makeDirectories(jailed.relative.parent_path(), kNewFolderMode);
    auto [parent, name] = root.openParent(jailed.relative);
    if (::mkdirat(parent.get(), name.c_str(), creationMode(attributes, kNewFolderMode)) != 0) {
        throw SFTPError::fromErrno(errno);
    }
}

template <class Act>
void LocalSFTPDelegate::actOnTwoNames(const std::string& oldPath, const std::string& newPath, const User& user,
                                      Existing existing, Act&& act) const {
    PathJailRoots roots = rootsFor(user);
    refuseSharedMutation(oldPath, roots);
    refuseSharedMutation(newPath, roots);
    SFTPJailedPath from = resolveSFTPPath(oldPath, roots, FinalLink::keep);
    SFTPJailedPath to = resolveSFTPPath(newPath, roots, FinalLink::keep);
    refuseRoot(from, roots, oldPath);
    // What is replaced goes away as surely as what is moved.
    if (existing == Existing::replace) refuseRoot(to, roots, newPath);
    if (to.isRoot()) throw SFTPError::rootProtected(newPath);
    const SFTPRoot fromRoot(from.root);
    const SFTPRoot toRoot(to.root);
    const ThreadFileIdentity identity(roots.fileIdentity);
    auto [fromParent, fromName] = fromRoot.openParent(from.relative);
    auto [toParent, toName] = toRoot.openParent(to.relative);
    act(fromParent.get(), fromName, toParent.get(), toName);
}

void LocalSFTPDelegate::rename(const std::string& oldPath, const std::string& newPath, const User& user) const {
    actOnTwoNames(oldPath, newPath, user, Existing::keep, renameWithoutReplacing);
}

void LocalSFTPDelegate::posixRename(const std::string& oldPath, const std::string& newPath, const User& user) const {
    actOnTwoNames(oldPath, newPath, user, Existing::replace,
                  [](int oldParent, const std::string& oldName, int newParent, const std::string& newName) {
                      if (::renameat(oldParent, oldName.c_str(), newParent, newName.c_str()) != 0) {
                          throw SFTPError::fromErrno(errno);
                      }
                  });
}

void LocalSFTPDelegate::hardlink(const std::string& oldPath, const std::string& newPath, const User& user) const {
    actOnTwoNames(oldPath, newPath, user, Existing::keep,
                  [](int oldParent, const std::string& oldName, int newParent, const std::string& newName) {
                      // Without AT_SYMLINK_FOLLOW a link is linked itself, never what it leads to.
                      if (::linkat(oldParent, oldName.c_str(), newParent, newName.c_str(), 0) != 0) {
                          throw SFTPError::fromErrno(errno);
                      }
                  });
}

SFTPNameEntry LocalSFTPDelegate::realpath(const std::string& path, const User& user) const {
    std::string requested = path.empty() ? "." : path;
    PathJailRoots roots = rootsFor(user);
    SFTPJailedPath jailed = resolveSFTPPath(requested, roots, FinalLink::follow);
    const SFTPRoot root(jailed.root);
    const ThreadFileIdentity identity(roots.fileIdentity);
    std::string shown = virtualPath(jailed.absolute, roots);
    UniqueFd fd;
    try {
        fd = root.open(jailed.relative, O_PATH);
    } catch (const SFTPError& error) {
        if (error.errorNumber() != ENOENT || jailed.isRoot()) throw;
        root.openParent(jailed.relative);  // the folder it would be made in must exist
        log("SFTP realpath '" + LogLineText::clientText(path) + "' → '" + LogLineText::clientText(shown) + "' (not there yet)");
        return SFTPNameEntry{shown, shown, {}};
    }
    struct stat info = statOf(fd.get());
    std::string displayName = shown == "/" ? "/" : std::filesystem::path(shown).filename().string();
    log("SFTP realpath '" + LogLineText::clientText(path) + "' → '" + LogLineText::clientText(shown) + "'");
    return SFTPNameEntry{shown, SFTPLongName(std::time(nullptr))(displayName, info), SFTPAttributes::from(info)};
}

SFTPNameEntry LocalSFTPDelegate::readlink(const std::string& path, const User& user) const {
    if (isSharedMountPath(path)) return SFTPNameEntry{"/Shared", "/Shared", {}};
    PathJailRoots roots = rootsFor(user);
    SFTPJailedPath jailed = resolveSFTPPath(path, roots, FinalLink::keep);
    if (jailed.isRoot()) throw SFTPError::fromErrno(EINVAL);  // a root is never a link once resolved
    const SFTPRoot root(jailed.root);
    const ThreadFileIdentity identity(roots.fileIdentity);
    auto [parent, name] = root.openParent(jailed.relative);
    std::string target(PATH_MAX, '\0');
    ssize_t length = ::readlinkat(parent.get(), name.c_str(), target.data(), target.size());
    if (length < 0) throw SFTPError::fromErrno(errno);
    target.resize(static_cast<std::size_t>(length));
    std::string shown = clientLinkTarget(target, roots);
    return SFTPNameEntry{shown, shown, {}};
}

void LocalSFTPDelegate::symlink(const std::string& targetPath, const std::string& linkPath, const User& user) const {
    log("SFTP symlink '" + LogLineText::clientText(linkPath) + "' → '" + LogLineText::clientText(targetPath) + "'");
    PathJailRoots roots = rootsFor(user);
    refuseSharedMutation(linkPath, roots);
    SFTPJailedPath link = resolveSFTPPath(linkPath, roots, FinalLink::keep);
    if (link.isRoot()) throw SFTPError::fromErrno(EEXIST);
    std::string stored = storedLinkTarget(targetPath, link, roots);
    const SFTPRoot root(link.root);
    const ThreadFileIdentity identity(roots.fileIdentity);
    auto [parent, name] = root.openParent(link.relative);
    if (::symlinkat(stored.c_str(), parent.get(), name.c_str()) != 0) throw SFTPError::fromErrno(errno);
}

std::string LocalSFTPDelegate::storedLinkTarget(const std::string& target, const SFTPJailedPath& link,
                                                const PathJailRoots& roots) const {
    if (target.starts_with("/")) {
        // Where it leads, through a link it may name, must stay inside; what
        // is stored names that link itself, as the client wrote it.
        resolveSFTPPath(target, roots, FinalLink::follow);
        return resolveSFTPPath(target, roots, FinalLink::keep).absolute.string();
    }
    // Kept relative, the link still leads to its neighbour when the folders
    // are moved, copied or seen through another mount.
    std::filesystem::path leadsTo = PathJail::resolvingLinksFrom(link.absolute.parent_path(), target);
    if (!PathJail::containingRoot(leadsTo, PathJail::allowedRoots(roots))) {
        log("SFTP path escape '" + LogLineText::clientText(target) + "'");
        throw SFTPError::pathEscape(target);
    }
    return target;
}

struct statvfs LocalSFTPDelegate::fileSystemStats(const std::string& path, const User& user) const {
    const PathJailRoots roots = rootsFor(user);
    SFTPJailedPath jailed = resolveSFTPPath(path, roots, FinalLink::follow);
    const SFTPRoot root(jailed.root);
    const ThreadFileIdentity identity(roots.fileIdentity);
    UniqueFd fd = root.open(jailed.relative, O_PATH);
    struct statvfs stats {};
    if (::fstatvfs(fd.get(), &stats) != 0) throw SFTPError::fromErrno(errno);
    return stats;
}

struct statvfs LocalSFTPDelegate::fileSystemStats(const LocalSFTPFileHandle& file) const {
    struct statvfs stats {};
    if (::fstatvfs(file.handle.get(), &stats) != 0) throw SFTPError::fromErrno(errno);
    return stats;
}

}  // namespace velto
