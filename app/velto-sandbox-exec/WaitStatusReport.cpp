#include "WaitStatusReport.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velto {
namespace {

constexpr const char* kPrefix = "status ";

bool isStopSignal(int signal) {
    return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

bool plainEnding(int waitStatus) {
    if (WIFEXITED(waitStatus)) return true;
    return WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) > 0 && WTERMSIG(waitStatus) <= SIGRTMAX;
}

}  // namespace

bool WaitStatusReport::send(int fd, int waitStatus) {
    char line[32];
    const int length = std::snprintf(line, sizeof line, "%s%d\n", kPrefix, waitStatus);
    ssize_t written;
    do {
        written = ::write(fd, line, static_cast<std::size_t>(length));
    } while (written < 0 && errno == EINTR);
    return written == length;
}

std::optional<int> WaitStatusReport::receive(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::nullopt;
    char line[32] = {};
    std::size_t taken = 0;
    while (taken < sizeof line - 1) {
        const ssize_t n = ::read(fd, line + taken, sizeof line - 1 - taken);
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    const std::size_t prefix = std::strlen(kPrefix);
    if (taken <= prefix || std::strncmp(line, kPrefix, prefix) != 0 || line[taken - 1] != '\n') return std::nullopt;
    line[taken - 1] = '\0';
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(line + prefix, &end, 10);
    if (errno != 0 || end == line + prefix || *end != '\0' || value < 0 || value > 0xffff) return std::nullopt;
    const int waitStatus = static_cast<int>(value);
    if (!plainEnding(waitStatus)) return std::nullopt;
    return waitStatus;
}

void WaitStatusReport::endLike(int waitStatus) {
    if (WIFEXITED(waitStatus)) ::_exit(WEXITSTATUS(waitStatus));
    const int signal = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
    if (signal <= 0 || isStopSignal(signal)) ::_exit(signal > 0 ? 128 + signal : 255);
    // The command's core file, if any, was its own business; the relay's
    // would only be a copy of this small program.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const struct rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    struct sigaction defaultAction{};
    defaultAction.sa_handler = SIG_DFL;
    ::sigemptyset(&defaultAction.sa_mask);
    ::sigaction(signal, &defaultAction, nullptr);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

}  // namespace velto
