#include "SandboxInit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "WaitStatusReport.hpp"
#include "platform/LandlockScope.hpp"
#include "platform/SandboxExecCommand.hpp"

namespace velto {
namespace {

constexpr int kStatusFd = SandboxExecCommand::kStatusFd;

// The status pipe when the relay handed one; never passed to the command.
int statusPipe() {
    struct stat info{};
    if (::fstat(kStatusFd, &info) != 0 || !S_ISFIFO(info.st_mode)) return -1;
    ::fcntl(kStatusFd, F_SETFD, FD_CLOEXEC);
    return kStatusFd;
}

// The shell's codes for a command that cannot be run.
[[noreturn]] void execCommand(char* const* command) {
    ::execvp(command[0], command);
    const int error = errno;
    std::fprintf(stderr, "velto-sandbox-exec: %s: %s\n", command[0], std::strerror(error));
    ::_exit(error == ENOENT ? 127 : 126);
}

// Collects children until the command itself has ended; -1 when it cannot be.
int waitForCommand(pid_t command) {
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(-1, &status, 0);
        if (ended == command) return status;
        if (ended < 0 && errno != EINTR) return -1;
    }
}

int exitCodeFor(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    return 128 + WTERMSIG(waitStatus);
}

}  // namespace

int SandboxInit::run(bool scope, char* const* command) {
    const int status = statusPipe();
    if (scope) {
        if (const int error = LandlockScope::restrictSelf(); error != 0) {
            // Asked for because the kernel has it: failing it is failing the sandbox.
            std::fprintf(stderr, "velto-sandbox-exec: cannot scope the sandbox with Landlock: %s\n",
                         std::strerror(error));
            return 126;
        }
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "velto-sandbox-exec: fork: %s\n", std::strerror(errno));
        return 126;
    }
    if (pid == 0) execCommand(command);
    const int ended = waitForCommand(pid);
    if (ended < 0) return 126;
    if (status >= 0) WaitStatusReport::send(status, ended);
    return exitCodeFor(ended);
}

}  // namespace velto
