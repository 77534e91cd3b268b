#include "SandboxAccount.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velto {
namespace {

int writeWhole(const char* path, const char* text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const std::size_t length = std::strlen(text);
    const ssize_t written = ::write(fd, text, length);
    const int error = written == static_cast<ssize_t>(length) ? 0 : (written < 0 ? errno : EIO);
    ::close(fd);
    return error;
}

bool parseID(const char* text, const char* end, unsigned long& value) {
    if (text == end) return false;
    char* stop = nullptr;
    errno = 0;
    value = std::strtoul(text, &stop, 10);
    return errno == 0 && stop == end && value > 0 && value < 0xffffffffUL;
}

// For good: real, effective and saved ids, no groups; and proven, since a
// process that could become root again would be root.
int dropIDs(uid_t uid, gid_t gid) {
    if (::setgroups(0, nullptr) != 0) return errno;
    if (::setresgid(gid, gid, gid) != 0) return errno;
    if (::setresuid(uid, uid, uid) != 0) return errno;
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0) return errno;
    if (ruid != uid || euid != uid || suid != uid || rgid != gid || egid != gid || sgid != gid) return EPERM;
    if (::getgroups(0, nullptr) != 0 || ::setresuid(0, 0, 0) == 0) return EPERM;
    return 0;
}

// A user namespace that maps the account to itself and, with its limit of
// further user namespaces at 0, lets no process inside make one. The
// namespace's own capabilities, which the limit needs, go right after.
int ownUserNamespace(uid_t uid, gid_t gid) {
    // The maps are files of this process, which the change of ids made
    // root's; they become the account's again for as long as they are written.
    if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return errno;
    if (::unshare(CLONE_NEWUSER) != 0) return errno;
    char map[64];
    std::snprintf(map, sizeof map, "%u %u 1\n", static_cast<unsigned>(uid), static_cast<unsigned>(uid));
    if (const int error = writeWhole("/proc/self/uid_map", map)) return error;
    if (const int error = writeWhole("/proc/self/setgroups", "deny")) return error;
    std::snprintf(map, sizeof map, "%u %u 1\n", static_cast<unsigned>(gid), static_cast<unsigned>(gid));
    if (const int error = writeWhole("/proc/self/gid_map", map)) return error;
    if (const int error = writeWhole("/proc/sys/user/max_user_namespaces", "0")) return error;
    // The init holds the command's environment: no process inside reads it
    // through /proc/1.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return errno;
    return 0;
}

int dropCapabilities() {
    for (int capability = 0;; ++capability) {
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) == 0) continue;
        if (errno == EINVAL) break;
        return errno;
    }
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return errno;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    if (::syscall(SYS_capset, &header, none) != 0) return errno;
    return 0;
}

}  // namespace

bool SandboxAccount::parse(const char* text, uid_t& uid, gid_t& gid) {
    const char* colon = std::strchr(text, ':');
    if (!colon) return false;
    unsigned long user = 0;
    unsigned long group = 0;
    if (!parseID(text, colon, user) || !parseID(colon + 1, colon + std::strlen(colon), group)) return false;
    uid = static_cast<uid_t>(user);
    gid = static_cast<gid_t>(group);
    return true;
}

int SandboxAccount::become(uid_t uid, gid_t gid, const char*& step) {
    step = "change of user";
    if (const int error = dropIDs(uid, gid)) return error;
    step = "no_new_privs";
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    step = "user namespace";
    if (const int error = ownUserNamespace(uid, gid)) return error;
    step = "capabilities";
    return dropCapabilities();
}

}  // namespace velto
