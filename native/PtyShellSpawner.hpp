#pragma once

#include <sys/types.h>

namespace velto {

// Starts `program` on the slave side of a pseudo-terminal pair: as the leader
// of a new session, with the slave as its controlling terminal, foreground
// process group and standard input, output and error, in `workingDirectory`
// (when not null or empty; a directory that cannot be entered is skipped)
// and with exactly `envp` as its environment (execve, no PATH search).
//
// The child keeps no descriptor of the host above 2, starts with an empty
// signal mask and every signal at its default action (whatever the starting
// thread had blocked or the host ignores), and exits with 127 when a step or
// the program fails. It starts as ChildLaunch starts one: only system calls
// before exec, at a cost that does not grow with the host.
//
// Answers the child's process id in the parent, or -1 with errno set when no
// process was created. The parent's descriptors are left as they are.
pid_t spawnPtyShell(int slave, int master, const char* workingDirectory, char* const argv[], char* const envp[],
                    const char* program);

// The status of an ended child as the host reports it: the exit code after a
// normal exit, the signal's number after a fatal signal (9 after SIGKILL, not
// 137), the raw status unchanged for a stopped process.
int decodeWaitStatus(int rawStatus);

// Waits (blocking) for the given child and answers decodeWaitStatus of it, or
// -1 when waiting failed (for instance no such child).
int waitExitStatus(pid_t pid);

}  // namespace velto
