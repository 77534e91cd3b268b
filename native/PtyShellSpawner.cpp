#include "native/PtyShellSpawner.hpp"

#include <sys/wait.h>

#include <cerrno>

#include "platform/ChildLaunch.hpp"

namespace velto {

// A new session whose controlling terminal, and so whose foreground group,
// is the slave: setsid then TIOCSCTTY make the child's group the terminal's.
// Every signal at its default, ignored ones too: a host that ignores SIGPIPE
// or blocks SIGINT for its own signal thread would otherwise hand a shell on
// which ^C or a pipeline misbehaves.
pid_t spawnPtyShell(int slave, int master, const char* workingDirectory, char* const argv[], char* const envp[],
                    const char* program) {
    // The master, like every descriptor above 2, does not reach the child.
    (void)master;
    ChildLaunch launch;
    launch.stream(0, slave).stream(1, slave).stream(2, slave);
    launch.group(ChildLaunch::Group::session).controllingTerminal().allSignalsDefault().failureAsExitStatus();
    if (workingDirectory != nullptr && workingDirectory[0] != '\0') launch.directoryIfPresent(workingDirectory);
    pid_t pid = -1;
    if (const int error = launch.start(pid, program, argv, envp)) {
        errno = error;
        return -1;
    }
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
