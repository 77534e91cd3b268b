#include "SandboxStatusRelay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "WaitStatusReport.hpp"
#include "platform/SandboxCgroup.hpp"
#include "platform/SandboxExecCommand.hpp"

namespace velto {
namespace {

constexpr int kStatusFd = SandboxExecCommand::kStatusFd;

// In the forked child: the pipe's write end at the agreed descriptor, open
// across exec; nothing else of the pipe.
[[noreturn]] void execBubblewrap(char* const* bwrapArgv, int readEnd, int writeEnd) {
    ::close(readEnd);
    if (writeEnd == kStatusFd) {
        ::fcntl(kStatusFd, F_SETFD, 0);
    } else if (::dup2(writeEnd, kStatusFd) < 0) {
        std::fprintf(stderr, "velto-sandbox-exec: dup2: %s\n", std::strerror(errno));
        ::_exit(127);
    }
    ::execv(bwrapArgv[0], bwrapArgv);
    std::fprintf(stderr, "velto-sandbox-exec: cannot run %s: %s\n", bwrapArgv[0], std::strerror(errno));
    ::_exit(127);
}

// The relay keeps no copy of the command's streams, so their end is the
// sandbox's end alone.
void letGoOfStreams() {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The host, held by a descriptor that becomes readable when it has ended,
// however it ended (kill -9 included). A parent-death signal would not do:
// the kernel sends it when the thread that started us ends, and the host
// starts sandboxes from worker threads that come and go. Opened before
// anything else and checked against getppid() afterwards, so a host that
// ended meanwhile (we were handed to a reaper) is seen too; -1 when this
// kernel has no pidfds.
int watchHost() {
    const pid_t host = ::getppid();
    const int watched = openPidfd(host);
    if (watched >= 0 && ::getppid() != host) {
        ::close(watched);
        return -2;
    }
    return watched;
}

// Waits for bwrap; when the host ends first, bwrap is killed and the status
// pipe's read end closed, which ends the sandbox's init and with it every
// process of the sandbox, and the relay ends as killed.
int waitForBubblewrap(pid_t bubblewrap, int host, int statusReadEnd) {
    const int child = host >= 0 ? openPidfd(bubblewrap) : -1;
    if (child < 0) return waitFor(bubblewrap);
    for (;;) {
        pollfd watched[2] = {{child, POLLIN, 0}, {host, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return waitFor(bubblewrap);
        }
        if (watched[0].revents != 0) break;
        if (watched[1].revents == 0) continue;
        ::close(statusReadEnd);
        ::kill(bubblewrap, SIGKILL);
        const int ended = waitFor(bubblewrap);
        return ended < 0 ? ended : SIGKILL;
    }
    ::close(child);
    return waitFor(bubblewrap);
}

}  // namespace

int SandboxStatusRelay::run(char* const* bwrapArgv, const char* teammate, const SandboxCgroup::Limits& limits) {
    const int host = watchHost();
    if (host == -2) return 128 + SIGKILL;
    const auto placed = teammate ? SandboxCgroup::place(teammate, limits) : SandboxCgroup::Placement{};
    if (!placed.refusal.empty()) {
        // The command's client reads why on its error stream; bwrap never runs.
        std::fprintf(stderr, "velto-sandbox-exec: teammate sandbox unavailable: %s\n", placed.refusal.c_str());
        return 127;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "velto-sandbox-exec: pipe: %s\n", std::strerror(errno));
        return 127;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "velto-sandbox-exec: fork: %s\n", std::strerror(errno));
        return 127;
    }
    if (pid == 0) execBubblewrap(bwrapArgv, ends[0], ends[1]);
    ::close(ends[1]);
    letGoOfStreams();
    const int bubblewrap = waitForBubblewrap(pid, host, ends[0]);
    SandboxCgroup::leave(placed);
    if (bubblewrap < 0) return 127;
    // bwrap killed from outside: the command was ended with it.
    if (WIFSIGNALED(bubblewrap)) WaitStatusReport::endLike(bubblewrap);
    if (auto command = WaitStatusReport::receive(ends[0])) WaitStatusReport::endLike(*command);
    WaitStatusReport::endLike(bubblewrap);
}

}  // namespace velto
