#pragma once

#include <sys/types.h>

#include <optional>

namespace velto {

// The sandbox's first process (bwrap --as-pid-1): scopes the sandbox with
// Landlock when asked, starts the command, collects every orphan that the
// PID namespace hands it, and when the command ends reports its wait status
// on SandboxExecCommand::kStatusFd and exits (bash's way: 128 + the signal),
// which ends every process left in the sandbox.
//
// Landlock is applied here because only here the sandbox's mounts are
// already made: a process under Landlock can no longer mount. With an
// account (the host runs as root), the init first becomes it
// (SandboxAccount).
//
// The command's environment is what the host carried under
// SandboxExecCommand::kVariablePrefix, and nothing of the init's own.
namespace SandboxInit {

struct Account {
    uid_t uid;
    gid_t gid;
};

struct Options {
    std::optional<Account> account;
    bool scope = false;
    // The name the command is started under; none: its program.
    const char* argv0 = nullptr;
};

// command: the program (a path, or a name looked up in the command's PATH)
// and its arguments, then a null.
int run(const Options& options, char* const* command);

}  // namespace SandboxInit
}  // namespace velto
