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

// The name a shell is started under: its file name ("zsh" for "/usr/bin/zsh").
std::string name(const std::string& program);

}  // namespace AccountLoginShell
}  // namespace velto
