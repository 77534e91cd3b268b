#include "MacAmbervaleKit/isolation/TeammateProcessLineage.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/UniqueFd.hpp"

namespace velto {
namespace {

// Far deeper than any real process tree; a loop in what /proc says (pids
// reused while walking) ends here.
constexpr int kDeepestAncestry = 4096;

std::string procPath(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The executable a process runs, looked at through the kernel's link.
bool runs(pid_t pid, const std::filesystem::path& program) {
    struct stat running{}, wanted{};
    return ::stat(procPath(pid, "exe").c_str(), &running) == 0 && ::stat(program.c_str(), &wanted) == 0 &&
           sameFile(running, wanted);
}

// A folder that is not a link, in an open folder.
bool folderIn(const UniqueFd& folder, const char* name, struct stat& info) {
    return folder && ::fstatat(folder.get(), name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::optional<pid_t> TeammateProcessLineage::parentOf(pid_t pid) {
    std::ifstream file(procPath(pid, "stat"));
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // "<pid> (<command, which may hold anything>) <state> <ppid> ..."
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
    const char* begin = stat.data() + close + 4;
    const char* end = stat.data() + stat.size();
    pid_t parent = 0;
    const auto [after, error] = std::from_chars(begin, end, parent);
    if (error != std::errc() || after == begin) return std::nullopt;
    return parent;
}

bool TeammateProcessLineage::descendsFromRelay(pid_t pid, const std::filesystem::path& sandboxExec, pid_t host) {
    pid_t at = pid;
    for (int depth = 0; depth < kDeepestAncestry; ++depth) {
        const auto parent = parentOf(at);
        if (!parent || *parent <= 0 || *parent == at) return false;
        if (*parent == host) return at != pid && runs(at, sandboxExec);
        at = *parent;
    }
    return false;
}

bool TeammateProcessLineage::descendsFrom(pid_t pid, pid_t host) {
    pid_t at = pid;
    for (int depth = 0; depth < kDeepestAncestry; ++depth) {
        const auto parent = parentOf(at);
        if (!parent || *parent <= 0 || *parent == at) return false;
        if (*parent == host) return true;
        at = *parent;
    }
    return false;
}

bool TeammateProcessLineage::seesTenantTmp(pid_t pid, const std::filesystem::path& tenantRoot) {
    struct stat tenantTmp{}, seen{};
    const UniqueFd tenant(::open(tenantRoot.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folderIn(tenant, "tmp", tenantTmp)) return false;
    // The process's own root, in its own mount namespace: the kernel's link
    // is followed, nothing below it.
    const UniqueFd root(::open(procPath(pid, "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return folderIn(root, "tmp", seen) && sameFile(seen, tenantTmp);
}

bool TeammateProcessLineage::startedInSandboxOf(pid_t pid, const std::filesystem::path& tenantRoot,
                                                const std::filesystem::path& sandboxExec, pid_t host) {
    return seesTenantTmp(pid, tenantRoot) && descendsFromRelay(pid, sandboxExec, host);
}

}  // namespace velto
