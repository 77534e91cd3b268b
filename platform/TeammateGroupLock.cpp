#include "platform/TeammateGroupLock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velto {
namespace {

std::string systemWord(const std::string& what, const std::string& where) {
    return what + " " + where + ": " + std::strerror(errno);
}

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The folder, opened without following a link at its last step, when this
// account owns it and no one else may enter it; -1 and `why` otherwise.
int openOwnFolder(const std::string& folder, std::string& why) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = systemWord("cannot open the lock folder", folder);
        return -1;
    }
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        why = systemWord("cannot look at the lock folder", folder);
    } else if (info.st_uid != ::geteuid()) {
        why = "the lock folder " + folder + " belongs to uid " + std::to_string(info.st_uid) + ", not to the host's " +
              std::to_string(::geteuid());
    } else if ((info.st_mode & 077) != 0) {
        why = "the lock folder " + folder + " is open to other accounts (mode " + modeText(info.st_mode) +
              "; 0700 is needed)";
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

// Short steps at first (the holder is usually done within a few writes),
// longer ones while it stays.
std::chrono::milliseconds nextStep(std::chrono::milliseconds step) {
    return std::min(step * 2, std::chrono::milliseconds(50));
}

}  // namespace

std::string TeammateGroupLock::prepareFolder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return systemWord("cannot make the lock folder", folder);
    std::string why;
    const int fd = openOwnFolder(folder, why);
    if (fd >= 0) ::close(fd);
    return why;
}

TeammateGroupLock::TeammateGroupLock(const std::string& folder, const std::string& name, int interrupt,
                                     std::chrono::milliseconds longest) {
    const int file = openFile(folder, name);
    if (file < 0) return;
    fd_ = file;
    wait(folder + "/" + name, interrupt, longest);
}

TeammateGroupLock::~TeammateGroupLock() {
    if (fd_ >= 0) ::close(fd_);
}

int TeammateGroupLock::openFile(const std::string& folder, const std::string& name) {
    const int parent = openOwnFolder(folder, refusal_);
    if (parent < 0) return -1;
    const int fd = ::openat(parent, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) refusal_ = systemWord("cannot open the lock", folder + "/" + name);
    ::close(parent);
    return fd;
}

void TeammateGroupLock::wait(const std::string& where, int interrupt, std::chrono::milliseconds longest) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + longest;
    std::chrono::milliseconds step{1};
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            refusal_ = systemWord("cannot lock", where);
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            refusal_ = "cannot lock " + where + ": still held by another process after " +
                       std::to_string(longest.count()) + " ms";
            break;
        }
        pollfd watched{interrupt, POLLIN, 0};
        const int ready = ::poll(&watched, interrupt >= 0 ? 1 : 0, static_cast<int>(std::min(step, left).count()));
        if (ready > 0) {
            refusal_ = "ended while waiting for the lock " + where;
            break;
        }
        step = nextStep(step);
    }
    ::close(fd_);
    fd_ = -1;
}

}  // namespace velto
