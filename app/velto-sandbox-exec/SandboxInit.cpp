#include "SandboxInit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "SandboxAccount.hpp"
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

// The entries the host carried for the command, in this process's memory
// for as long as it runs.
std::vector<char*> commandEnvironment() {
    std::vector<char*> entries;
    const std::size_t prefix = std::strlen(SandboxExecCommand::kVariablePrefix);
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, SandboxExecCommand::kVariablePrefix, prefix) != 0) continue;
        char* value = std::strchr(*entry, '=');
        if (value && std::strchr(value + 1, '=')) entries.push_back(value + 1);
    }
    entries.push_back(nullptr);
    return entries;
}

// The shell's codes for a command that cannot be run. execvp looks the
// program up in the PATH of the environment it runs with: the command's.
[[noreturn]] void execCommand(char* const* command, std::vector<char*>& environment) {
    environ = environment.data();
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

int SandboxInit::run(const Options& options, char* const* command) {
    const int status = statusPipe();
    std::vector<char*> environment = commandEnvironment();
    if (options.account) {
        const char* step = "";
        if (const int error = SandboxAccount::become(options.account->uid, options.account->gid, step)) {
            std::fprintf(stderr, "velto-sandbox-exec: cannot become the teammate account (%s): %s\n", step,
                         std::strerror(error));
            return 126;
        }
    }
    if (options.scope) {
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
    if (pid == 0) execCommand(command, environment);
    const int ended = waitForCommand(pid);
    if (ended < 0) return 126;
    if (status >= 0) WaitStatusReport::send(status, ended);
    return exitCodeFor(ended);
}

}  // namespace velto
