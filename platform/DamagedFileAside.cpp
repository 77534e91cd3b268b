#include "platform/DamagedFileAside.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "platform/UniqueFd.hpp"
#include "protocol/wire/JSONDate.hpp"

namespace velto::DamagedFileAside {
namespace {

std::optional<FileIdentity> identityAt(int folder, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino};
}

// rename without replacing what is at `to`; EEXIST when something is.
int renameNoReplace(int folder, const std::string& from, const std::string& to) {
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a second link cannot replace anything either.
    if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return errno;
    ::unlinkat(folder, from.c_str(), 0);
    return 0;
}

}  // namespace

std::optional<FileIdentity> identityOf(const std::filesystem::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino};
}

SetAside setAside(const std::filesystem::path& folder, const std::string& name, const FileIdentity& seen,
                  const std::string& stamp) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return {SetAside::Outcome::failed, {}, errno};
    if (identityAt(dir.get(), name) != seen) return {SetAside::Outcome::replaced, {}, 0};
    const std::string base = name + ".corrupt-" + stamp;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const std::string target = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        const int error = renameNoReplace(dir.get(), name, target);
        if (error == EEXIST) continue;
        if (error != 0) return {SetAside::Outcome::failed, target, error};
        // A writer that replaced the file between the look above and the
        // rename would have had its good file moved: it goes back.
        if (identityAt(dir.get(), target) != seen && renameNoReplace(dir.get(), target, name) == 0) {
            return {SetAside::Outcome::replaced, {}, 0};
        }
        return {SetAside::Outcome::kept, target, 0};
    }
    return {SetAside::Outcome::failed, base, EEXIST};
}

std::string stampOf(const std::string& iso8601) {
    std::string stamp = iso8601;
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    return stamp;
}

SetAside setAsideNow(const std::filesystem::path& file) {
    const auto seen = identityOf(file);
    if (!seen) return {SetAside::Outcome::replaced, {}, 0};
    const std::string stamp = stampOf(formatISO8601(std::chrono::system_clock::now()));
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    return setAside(folder, file.filename().string(), *seen, stamp);
}

}  // namespace velto::DamagedFileAside
