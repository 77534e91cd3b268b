#include "proxy-helper/RootOwnedPath.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velto {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void refuse(const fs::path& path, const std::string& why) {
    throw std::runtime_error(path.string() + " " + why);
}

std::string openFailure(int code) {
    // O_NOFOLLOW answers ELOOP for a link as the last component; with
    // O_DIRECTORY a link to a folder answers ENOTDIR.
    if (code == ELOOP || code == ENOTDIR) return "is a symbolic link or not a folder";
    return std::string("cannot be opened: ") + std::strerror(code);
}

void requireRootFolder(int fd, const fs::path& path) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) refuse(path, std::string("cannot be examined: ") + std::strerror(errno));
    if (!S_ISDIR(status.st_mode) || !RootOwnedPath::rootOnly(status))
        refuse(path, "is not a folder only root can write");
}

}  // namespace

bool RootOwnedPath::rootOnly(const struct stat& status) {
    return status.st_uid == 0 && !(status.st_mode & (S_IWGRP | S_IWOTH));
}

UniqueFd RootOwnedPath::openFolder(const fs::path& path) {
    const fs::path clean = path.lexically_normal();
    if (!clean.is_absolute()) refuse(path, "is not an absolute path");
    UniqueFd folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) refuse("/", openFailure(errno));
    requireRootFolder(folder.get(), "/");
    fs::path reached = "/";
    for (const auto& component : clean.relative_path()) {
        if (component.empty()) continue;
        reached /= component;
        UniqueFd next(::openat(folder.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) refuse(reached, openFailure(errno));
        requireRootFolder(next.get(), reached);
        folder = std::move(next);
    }
    return folder;
}

RootOwnedPath::File RootOwnedPath::openFile(const fs::path& path) {
    const fs::path clean = path.lexically_normal();
    if (!clean.has_filename()) refuse(path, "is not a file");
    File file;
    file.folder = openFolder(clean.parent_path());
    file.name = clean.filename().string();
    // O_NONBLOCK: a FIFO planted here must not hang the opening; it is
    // refused below like anything else that is not a regular file.
    file.fd = UniqueFd(::openat(file.folder.get(), file.name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.fd) {
        if (errno == ELOOP) refuse(clean, "is a symbolic link");
        refuse(clean, openFailure(errno));
    }
    if (::fstat(file.fd.get(), &file.status) != 0)
        refuse(clean, std::string("cannot be examined: ") + std::strerror(errno));
    if (!S_ISREG(file.status.st_mode)) refuse(clean, "is not a regular file");
    if (!rootOnly(file.status)) refuse(clean, "is not a file only root can write");
    return file;
}

bool RootOwnedPath::File::stillNamed() const {
    struct stat now {};
    return ::fstatat(folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == status.st_dev &&
           now.st_ino == status.st_ino;
}

}  // namespace velto
