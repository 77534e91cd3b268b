#include "SandboxStatusRelay.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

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

}  // namespace

int SandboxStatusRelay::run(char* const* bwrapArgv, const char* teammate) {
    const std::string group = teammate ? SandboxCgroup::join(teammate) : std::string();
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
    const int bubblewrap = waitFor(pid);
    SandboxCgroup::leave(group);
    if (bubblewrap < 0) return 127;
    // bwrap killed from outside: the command was ended with it.
    if (WIFSIGNALED(bubblewrap)) WaitStatusReport::endLike(bubblewrap);
    if (auto command = WaitStatusReport::receive(ends[0])) WaitStatusReport::endLike(*command);
    WaitStatusReport::endLike(bubblewrap);
}

}  // namespace velto
