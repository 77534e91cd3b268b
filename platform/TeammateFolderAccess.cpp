#include "platform/TeammateFolderAccess.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/UniqueFd.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

[[noreturn]] void refuse(const fs::path& folder, const TeammateAccount& account, int error) {
    throw TeammateSandboxError("teammate sandbox unavailable: cannot lend " + folder.string() + " to the account " +
                               account.name + ": " + std::strerror(error));
}

UniqueFd openFolder(int at, const fs::path& name, const fs::path& shown, const TeammateAccount& account) {
    UniqueFd folder(::openat(at, name.c_str(), kFolderFlags));
    if (!folder) refuse(shown, account, errno);
    return folder;
}

// The folder under the tenant root, each step a folder and not a link.
UniqueFd openInside(int root, const fs::path& tenantRoot, const fs::path& folder, const TeammateAccount& account) {
    const fs::path relative = folder.lexically_relative(tenantRoot);
    if (relative.empty() || *relative.begin() == "..") refuse(folder, account, EXDEV);
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    for (const auto& step : relative) {
        if (step == "." || step.empty()) continue;
        current = openFolder(current.get(), step, folder, account);
    }
    return current;
}

void lendFolder(int folder, const fs::path& shown, const TeammateAccount& account, mode_t extraBits) {
    struct stat info{};
    if (::fstat(folder, &info) != 0) refuse(shown, account, errno);
    if (info.st_gid != account.gid && ::fchown(folder, static_cast<uid_t>(-1), account.gid) != 0) {
        refuse(shown, account, errno);
    }
    const mode_t wanted = (info.st_mode & 07777) | S_IRWXG | extraBits;
    if (wanted != (info.st_mode & 07777) && ::fchmod(folder, wanted) != 0) refuse(shown, account, errno);
}

}  // namespace

void TeammateFolderAccess::lend(const TeammateConfinement& confinement, const TeammateAccount& account) {
    const fs::path& tenantRoot = confinement.tenantRoot;
    const UniqueFd root = openFolder(AT_FDCWD, tenantRoot, tenantRoot, account);
    lendFolder(root.get(), tenantRoot, account, S_ISVTX);
    std::vector<fs::path> work{tenantRoot / "tmp"};
    work.insert(work.end(), confinement.workFolders.begin(), confinement.workFolders.end());
    for (const auto& folder : work) {
        lendFolder(openInside(root.get(), tenantRoot, folder, account).get(), folder, account, 0);
    }
    if (confinement.sharedFolder) {
        const fs::path& shared = *confinement.sharedFolder;
        lendFolder(openFolder(AT_FDCWD, shared, shared, account).get(), shared, account, 0);
    }
}

}  // namespace velto
