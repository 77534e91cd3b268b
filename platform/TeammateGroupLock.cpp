#include "platform/TeammateGroupLock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velto {
namespace {

using Clock = std::chrono::steady_clock;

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

// The signal that ends each slice of a wait in flock(2), so the waiter can
// look at its interrupt and its bound; sent by the waiting thread's own
// timer to that thread alone.
constexpr int kWakeSignal = SIGALRM;
// How often a waiter looks up from flock(2).
constexpr std::chrono::milliseconds kSlice{100};

void wakeFromLockWait(int) {}

// A handler without SA_RESTART, so the signal ends flock(2) with EINTR; put
// in place where the signal would otherwise end the process or be lost.
// False when the process handles the signal itself.
bool wakeHandlerInPlace() {
    struct sigaction current{};
    if (::sigaction(kWakeSignal, nullptr, &current) != 0) return false;
    if (current.sa_handler == wakeFromLockWait) return true;
    if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) return false;
    struct sigaction action{};
    action.sa_handler = wakeFromLockWait;
    ::sigemptyset(&action.sa_mask);
    return ::sigaction(kWakeSignal, &action, nullptr) == 0;
}

// A timer that sends kWakeSignal to the calling thread every `every`, with
// the signal unblocked in that thread while it lives. Periodic, so a signal
// that came just before the thread went to sleep in flock(2) is followed by
// another.
class SliceTimer {
public:
    explicit SliceTimer(std::chrono::milliseconds every) {
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = kWakeSignal;
        // glibc 2.36 names the field only in its internal spelling.
        event._sigev_un._tid = ::gettid();
        if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return;
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(every).count();
        const timespec period{static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
        const itimerspec schedule{period, period};
        if (::timer_settime(timer_, 0, &schedule, nullptr) != 0) {
            const int error = errno;
            ::timer_delete(timer_);
            errno = error;
            return;
        }
        sigset_t wake;
        ::sigemptyset(&wake);
        ::sigaddset(&wake, kWakeSignal);
        ::pthread_sigmask(SIG_UNBLOCK, &wake, &before_);
        made_ = true;
    }
    ~SliceTimer() {
        if (!made_) return;
        // A signal still due is taken by the handler while it is unblocked.
        ::timer_delete(timer_);
        ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    SliceTimer(const SliceTimer&) = delete;
    SliceTimer& operator=(const SliceTimer&) = delete;

    bool made() const { return made_; }

private:
    timer_t timer_{};
    sigset_t before_{};
    bool made_ = false;
};

bool readable(int fd) {
    if (fd < 0) return false;
    pollfd watched{fd, POLLIN, 0};
    return ::poll(&watched, 1, 0) > 0;
}

}  // namespace

std::string TeammateGroupLock::prepareFolder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return systemWord("cannot make the lock folder", folder);
    std::string why;
    const int fd = openOwnFolder(folder, why);
    if (fd >= 0) ::close(fd);
    return why;
}

bool TeammateGroupLock::wasTaken(const std::string& folder, const std::string& name) {
    std::string why;
    const int parent = openOwnFolder(folder, why);
    if (parent < 0) return false;
    struct stat info{};
    const bool found = ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
    ::close(parent);
    return found;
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

// The holders' count of turns, kept in the lock file itself (only the
// host's account can write it).
std::uint64_t TeammateGroupLock::turn() const {
    std::uint64_t count = 0;
    if (::pread(fd_, &count, sizeof count, 0) != static_cast<ssize_t>(sizeof count)) return 0;
    return count;
}

void TeammateGroupLock::countTurn() const {
    const std::uint64_t count = turn() + 1;
    // A count that could not be written makes waiters give up sooner, no worse.
    [[maybe_unused]] const ssize_t written = ::pwrite(fd_, &count, sizeof count, 0);
}

void TeammateGroupLock::wait(const std::string& where, int interrupt, std::chrono::milliseconds longest) {
    bool locked = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno != EWOULDBLOCK) {
        refusal_ = systemWord("cannot lock", where);
    } else if (!locked && longest.count() <= 0) {
        heldElsewhere_ = true;
        refusal_ = "cannot lock " + where + ": held by another process";
    } else if (!locked) {
        locked = waitTimed(where, interrupt, longest);
    }
    if (locked) {
        countTurn();
        return;
    }
    ::close(fd_);
    fd_ = -1;
}

bool TeammateGroupLock::waitTimed(const std::string& where, int interrupt, std::chrono::milliseconds longest) {
    if (!wakeHandlerInPlace()) {
        refusal_ = "cannot wait for the lock " + where + ": its wake-up signal (SIGALRM) is handled elsewhere";
        return false;
    }
    const SliceTimer timer(std::min(kSlice, longest));
    if (!timer.made()) {
        refusal_ = systemWord("cannot time the wait for the lock", where);
        return false;
    }
    std::uint64_t holder = turn();
    auto deadline = Clock::now() + longest;
    for (;;) {
        if (readable(interrupt)) {
            refusal_ = "ended while waiting for the lock " + where;
            return false;
        }
        if (::flock(fd_, LOCK_EX) == 0) return true;
        if (errno != EINTR) {
            refusal_ = systemWord("cannot lock", where);
            return false;
        }
        if (const std::uint64_t now = turn(); now != holder) {
            // The lock changed hands: the bound starts again for the new holder.
            holder = now;
            deadline = Clock::now() + longest;
        } else if (Clock::now() >= deadline) {
            heldElsewhere_ = true;
            refusal_ = "cannot lock " + where + ": still held by another process after " +
                       std::to_string(longest.count()) + " ms";
            return false;
        }
    }
}

}  // namespace velto
