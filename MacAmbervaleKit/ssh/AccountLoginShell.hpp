#pragma once

#include <optional>
#include <string>

namespace velto {

// The program SSH commands, piped scripts and shells run in: the login shell
// of the account the host runs as (its passwd entry), as a user's own
// programs and startup files expect. An entry that names no executable
// program falls back to /bin/sh, and the log says so once per account and
// entry. Teammates have no account entry of their own (on a root host their
// processes run as a system account made without a login shell), so their
// commands and shells run the host account's shell too, in their sandbox.
namespace AccountLoginShell {

inline constexpr const char* kFallback = "/bin/sh";

struct Choice {
    std::string program;
    // Why the entry was not used; empty when it was.
    std::string problem;
};

// What an account's shell entry (none: the account has no entry) comes to.
Choice fromEntry(const std::optional<std::string>& entry);

// The login shell of the account this process runs as (its effective uid);
// a fallback is logged (category "ssh") the first time each cause is met.
std::string program();

// A shell's file name ("zsh" for "/usr/bin/zsh").
std::string name(const std::string& program);

// The name a shell is started under as a login shell: its file name after a
// dash ("-zsh"). Every shell reads its login start-up files when so named,
// where options asking for it differ from shell to shell (tcsh takes -l
// only alone, fish has no -s).
std::string loginName(const std::string& program);

// The shell a teammate's commands and shells run: the given one where the
// sandbox shows it, else the fallback (a shell under /home or /nix would fail
// every teammate's program), said once in the log.
std::string inSandbox(const std::string& program);

}  // namespace AccountLoginShell
}  // namespace velto
