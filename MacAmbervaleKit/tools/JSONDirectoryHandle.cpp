#include "MacAmbervaleKit/tools/JSONDirectoryHandle.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

namespace velto {

std::optional<JSONDirectoryHandle> JSONDirectoryHandle::open(const std::filesystem::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::nullopt;
    return JSONDirectoryHandle(dir);
}

std::optional<std::vector<std::string>> JSONDirectoryHandle::listJSONFileNames() {
    ::rewinddir(dir_.get());
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir_.get());
        if (!entry) break;
        const std::string_view name(entry->d_name);
        if (name.size() > 5 && name.ends_with(".json")) names.emplace_back(name);
    }
    if (errno != 0) return std::nullopt;
    return names;
}

std::optional<JSONDirectoryFiles::FileTime> JSONDirectoryHandle::modificationDate() const {
    struct stat info {};
    if (::fstat(::dirfd(dir_.get()), &info) != 0) return std::nullopt;
    return JSONDirectoryFiles::fileTime(info.st_mtim);
}

std::optional<JSONDirectoryFiles::FileTime> JSONDirectoryHandle::fileModificationDate(const std::string& name) const {
    struct stat info {};
    if (::fstatat(::dirfd(dir_.get()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return JSONDirectoryFiles::fileTime(info.st_mtim);
}

}  // namespace velto
