#include "native/PtyShellSpawner.hpp"

#include "native/ForkedChild.hpp"
#include "platform/DescriptorLimit.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace velto {
namespace {

// Everything below runs in the forked child of a threaded process: only
// async-signal-safe system calls, nothing that allocates or locks.

void setDisposition(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// Ignored signals stay ignored across exec and a blocked mask is inherited:
// a host that ignores SIGPIPE or blocks SIGINT for its own signal thread
// would otherwise hand a shell on which ^C or a pipeline misbehaves.
void restoreDefaultSignals() {
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        setDisposition(signal, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The slave becomes 0, 1 and 2. dup2 clears close-on-exec on the copies; a
// slave that already is one of them keeps its number and loses the flag.
void installTerminalAsStandardStreams(int slave) {
    for (int target = 0; target <= 2; ++target) {
        if (slave == target) {
            ::fcntl(target, F_SETFD, 0);
        } else {
            ::dup2(slave, target);
        }
    }
    if (slave > 2) ::close(slave);
}

[[noreturn]] void runChild(int slave, int master, const char* workingDirectory, char* const argv[], char* const envp[],
                           const char* program) {
    if (master >= 0 && master != slave) ::close(master);
    if (::setsid() < 0) ::_exit(126);
    ::ioctl(slave, TIOCSCTTY, 0);
    ::setpgid(0, 0);
    // Becoming the terminal's foreground group from outside it would stop us.
    setDisposition(SIGTTOU, SIG_IGN);
    setDisposition(SIGTTIN, SIG_IGN);
    ::tcsetpgrp(slave, ::getpid());
    installTerminalAsStandardStreams(slave);
    closeDescriptorsAbove2();
    if (workingDirectory != nullptr && workingDirectory[0] != '\0') {
        [[maybe_unused]] int ignored = ::chdir(workingDirectory);
    }
    restoreDefaultSignals();
    DescriptorLimit::restoreInChild();
    ::execve(program, argv, envp);
    ::_exit(127);
}

}  // namespace

pid_t spawnPtyShell(int slave, int master, const char* workingDirectory, char* const argv[], char* const envp[],
                    const char* program) {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) runChild(slave, master, workingDirectory, argv, envp, program);
    return pid;
}

int decodeWaitStatus(int rawStatus) {
    if ((rawStatus & 0x7F) == 0x7F) return rawStatus;
    if ((rawStatus & 0x7F) != 0) return rawStatus & 0x7F;
    return (rawStatus >> 8) & 0xFF;
}

int waitExitStatus(pid_t pid) {
    for (;;) {
        int status = 0;
        pid_t result = ::waitpid(pid, &status, 0);
        if (result == pid) return decodeWaitStatus(status);
        if (result < 0 && errno != EINTR) return -1;
    }
}

}  // namespace velto
