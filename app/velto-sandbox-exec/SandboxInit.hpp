#pragma once

namespace velto {

// The sandbox's first process (bwrap --as-pid-1): scopes the sandbox with
// Landlock when asked, starts the command, collects every orphan that the
// PID namespace hands it, and when the command ends reports its wait status
// on SandboxExecCommand::kStatusFd and exits (bash's way: 128 + the signal),
// which ends every process left in the sandbox.
//
// Landlock is applied here because only here the sandbox's mounts are
// already made: a process under Landlock can no longer mount.
namespace SandboxInit {

// command: the program (a path, or a name looked up in PATH) and its
// arguments, then a null.
int run(bool scope, char* const* command);

}  // namespace SandboxInit
}  // namespace velto
