#include "SandboxInit.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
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
[[noreturn]] void execCommand(const char* program, char* const* arguments, std::vector<char*>& environment) {
    environ = environment.data();
    ::execvp(program, arguments);
    const int error = errno;
    std::fprintf(stderr, "velto-sandbox-exec: %s: %s\n", program, std::strerror(error));
    ::_exit(error == ENOENT ? 127 : 126);
}

// Reaps every child that has ended; the command's wait status once it is
// among them, -1 when waiting fails, none while the command runs.
std::optional<int> reapEnded(pid_t command) {
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(-1, &status, WNOHANG);
        if (ended == command) return status;
        if (ended > 0 || (ended < 0 && errno == EINTR)) continue;
        if (ended < 0) return -1;
        return std::nullopt;
    }
}

// Collects children until the command itself has ended; -1 when it cannot be.
// The relay outside holds the status pipe's read end. Once it is gone (the
// host, or the connection that started the command, ended) the sandbox goes
// too: this process is the namespace's first, and the kernel ends every
// process in it when it exits. bwrap's parent-death signal does not do that
// once this process has become the teammate account: the kernel clears it on
// such changes of credentials, and asking for it again afterwards did not
// bring it back.
int waitForCommand(pid_t command, int childEnded, int status) {
    for (;;) {
        if (const auto ended = reapEnded(command)) return *ended;
        pollfd watched[2] = {{childEnded, POLLIN, 0}, {status, 0, 0}};
        if (::poll(watched, status >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return -1;
        if (status >= 0 && (watched[1].revents & (POLLERR | POLLHUP)) != 0) ::_exit(128 + SIGKILL);
        signalfd_siginfo info;
        while (::read(childEnded, &info, sizeof info) > 0) {
        }
    }
}

// The command's argument vector, its first entry the name asked for.
std::vector<char*> commandArguments(const SandboxInit::Options& options, char* const* command) {
    std::vector<char*> arguments;
    for (char* const* word = command; *word; ++word) arguments.push_back(*word);
    arguments.push_back(nullptr);
    if (options.argv0) arguments.front() = const_cast<char*>(options.argv0);
    return arguments;
}

int exitCodeFor(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    return 128 + WTERMSIG(waitStatus);
}

}  // namespace

int SandboxInit::run(const Options& options, char* const* command) {
    const int status = statusPipe();
    std::vector<char*> environment = commandEnvironment();
    std::vector<char*> arguments = commandArguments(options, command);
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
    // Children's endings come through a descriptor, beside the status pipe.
    sigset_t childSignal;
    sigset_t previous;
    ::sigemptyset(&childSignal);
    ::sigaddset(&childSignal, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &childSignal, &previous);
    const int childEnded = ::signalfd(-1, &childSignal, SFD_NONBLOCK | SFD_CLOEXEC);
    if (childEnded < 0) {
        std::fprintf(stderr, "velto-sandbox-exec: signalfd: %s\n", std::strerror(errno));
        return 126;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "velto-sandbox-exec: fork: %s\n", std::strerror(errno));
        return 126;
    }
    if (pid == 0) {
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        execCommand(command[0], arguments.data(), environment);
    }
    const int ended = waitForCommand(pid, childEnded, status);
    if (ended < 0) return 126;
    if (status >= 0) WaitStatusReport::send(status, ended);
    return exitCodeFor(ended);
}

}  // namespace velto
