#include "MacAmbervaleKit/isolation/TenantFolder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "MacAmbervaleKit/files/FileSystemError.hpp"
#include "MacAmbervaleKit/files/RootDirectory.hpp"
#include "protocol/wire/UUIDString.hpp"

namespace velto {
namespace {

constexpr int kTenantFolderOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void writeWholeTenantFile(int fd, std::string_view data) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw FileSystemError(n < 0 ? errno : EIO);
        written += static_cast<std::size_t>(n);
    }
}

// Everything in an open folder, then the folder's own entries, by
// descriptor: a link inside is removed as a link, and a folder swapped for
// a link between the listing and the opening is refused (O_NOFOLLOW).
// The names in an open folder, read through a descriptor of its own.
std::vector<std::string> tenantFolderNames(int folder) {
    const int listed = ::openat(folder, ".", kTenantFolderOpenFlags);
    if (listed < 0) throw FileSystemError(errno);
    DIR* listing = ::fdopendir(listed);
    if (!listing) {
        const int error = errno;
        ::close(listed);
        throw FileSystemError(error);
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    return names;
}

void emptyTenantFolder(int folder) {
    for (const auto& name : tenantFolderNames(folder)) {
        if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR) throw FileSystemError(errno);
        UniqueFd inner(::openat(folder, name.c_str(), kTenantFolderOpenFlags));
        if (!inner) throw FileSystemError(errno);
        emptyTenantFolder(inner.get());
        if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) throw FileSystemError(errno);
    }
}

}  // namespace

TenantFolder TenantFolder::make(const std::filesystem::path& tenantRoot, const std::filesystem::path& relative) {
    const RootDirectory root(tenantRoot);
    root.makeDirectories(relative, 0755);
    return TenantFolder(tenantRoot / relative, root.open(relative, O_RDONLY | O_DIRECTORY));
}

namespace {

// A regular file of the folder, never through a link, and opened
// non-blocking: a FIFO planted under the name must not hold the host.
UniqueFd openTenantFile(int folder, const std::string& name, struct stat& info) {
    UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return UniqueFd();
    return file;
}

// At most `maxBytes` of an open file; none when it holds more or cannot be read.
std::optional<std::string> readTenantFile(int file, std::size_t maxBytes) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > maxBytes) return std::nullopt;
    }
    return text;
}

}  // namespace

std::optional<std::string> TenantFolder::read(const std::string& name, std::size_t maxBytes) const {
    struct stat info{};
    const UniqueFd file = openTenantFile(fd(), name, info);
    if (!file || static_cast<std::uint64_t>(info.st_size) > maxBytes) return std::nullopt;
    return readTenantFile(file.get(), maxBytes);
}

bool TenantFolder::holds(const std::string& name, std::string_view data, mode_t mode) const {
    struct stat info{};
    const UniqueFd file = openTenantFile(fd(), name, info);
    if (!file || (info.st_mode & 07777) != mode || static_cast<std::uint64_t>(info.st_size) != data.size()) {
        return false;
    }
    const auto text = readTenantFile(file.get(), data.size());
    return text && *text == data;
}

void TenantFolder::giveFolderGroup(int file) const {
    struct stat mine{};
    struct stat its{};
    if (::fstat(fd(), &mine) != 0 || ::fstat(file, &its) != 0) throw FileSystemError(errno);
    if (its.st_gid != mine.st_gid && ::fchown(file, static_cast<uid_t>(-1), mine.st_gid) != 0) {
        throw FileSystemError(errno);
    }
}

std::string TenantFolder::create(const std::string& prefix, const std::string& suffix, std::string_view data,
                                 mode_t mode) const {
    for (;;) {
        const std::string name = prefix + randomUUIDString() + suffix;
        UniqueFd file(::openat(fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file && errno == EEXIST) continue;
        if (!file) throw FileSystemError(errno);
        try {
            giveFolderGroup(file.get());
            if (::fchmod(file.get(), mode) != 0) throw FileSystemError(errno);
            writeWholeTenantFile(file.get(), data);
            if (::fsync(file.get()) != 0) throw FileSystemError(errno);
        } catch (...) {
            ::unlinkat(fd(), name.c_str(), 0);
            throw;
        }
        return name;
    }
}

void TenantFolder::write(const std::string& name, std::string_view data, mode_t mode) const {
    const std::string temporary = create("." + name + ".", ".tmp", data, mode);
    if (::renameat(fd(), temporary.c_str(), fd(), name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(fd(), temporary.c_str(), 0);
        throw FileSystemError(error);
    }
    ::fsync(fd());
}

namespace {

// The entry itself, not what it may point to: a link is opened as a link.
UniqueFd tenantEntry(int folder, const std::string& name, struct stat& info) {
    UniqueFd entry(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry || ::fstat(entry.get(), &info) != 0) return UniqueFd();
    return entry;
}

void giveEntry(int entry, uid_t owner, gid_t group) {
    if (::fchownat(entry, "", owner, group, AT_EMPTY_PATH) != 0) throw FileSystemError(errno);
}

}  // namespace

bool TenantFolder::handOver(const std::string& name, uid_t owner, gid_t group) const {
    const uid_t self = ::geteuid();
    struct stat info{};
    const UniqueFd entry = tenantEntry(fd(), name, info);
    if (!entry || info.st_uid != self) return false;
    if (S_ISREG(info.st_mode) && info.st_nlink == 1) {
        giveEntry(entry.get(), owner, group);
        return true;
    }
    if (!S_ISDIR(info.st_mode)) return false;
    for (const auto& inside : tenantFolderNames(entry.get())) {
        struct stat its{};
        const UniqueFd file = tenantEntry(entry.get(), inside, its);
        if (file && S_ISREG(its.st_mode) && its.st_nlink == 1 && its.st_uid == self) giveEntry(file.get(), owner, group);
    }
    giveEntry(entry.get(), owner, group);
    return true;
}

bool TenantFolder::has(const std::string& name) const {
    struct stat info{};
    return ::fstatat(fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

void TenantFolder::remove(const std::string& name) const {
    if (::unlinkat(fd(), name.c_str(), 0) != 0 && errno != ENOENT) throw FileSystemError(errno);
}

void TenantFolder::removeTree(const std::string& name) const {
    if (::unlinkat(fd(), name.c_str(), 0) == 0 || errno == ENOENT) return;
    if (errno != EISDIR) throw FileSystemError(errno);
    UniqueFd inner(::openat(fd(), name.c_str(), kTenantFolderOpenFlags));
    if (!inner) throw FileSystemError(errno);
    emptyTenantFolder(inner.get());
    if (::unlinkat(fd(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) throw FileSystemError(errno);
}

std::vector<std::string> TenantFolder::names() const {
    try {
        return tenantFolderNames(fd());
    } catch (const FileSystemError&) {
        return {};
    }
}

void TenantFolder::setAccess(std::optional<gid_t> group, mode_t mode) const {
    if (group && ::fchown(fd(), static_cast<uid_t>(-1), *group) != 0) throw FileSystemError(errno);
    if (::fchmod(fd(), mode) != 0) throw FileSystemError(errno);
}

gid_t TenantFolder::group() const {
    struct stat info{};
    if (::fstat(fd(), &info) != 0) throw FileSystemError(errno);
    return info.st_gid;
}

}  // namespace velto
