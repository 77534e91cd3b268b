#pragma once

namespace velto {

// How the host starts velto-sandbox-exec, the small program around every
// teammate sandbox, and how its two halves talk: the host runs it as the
// relay, which runs bwrap, which runs it again inside as the sandbox's init,
// which runs the command. The init reports the command's wait status through
// a pipe at a fixed descriptor; the relay then ends exactly as the command
// did (the same exit code, or the same signal), which bwrap's own status
// cannot say (it folds a signal into 128 + its number).
namespace SandboxExecCommand {

inline constexpr const char* kProgramName = "velto-sandbox-exec";
// argv: velto-sandbox-exec relay [--teammate <id> [--limits <pids>:<bytes>] [--locks <folder>]] <bwrap> <bwrap's arguments...>
inline constexpr const char* kRelay = "relay";
// Whose sandbox the relay runs. The relay is outside the sandbox, so its
// command line is the host's word: the host's local-peer check reads it, and
// the relay names the sandbox's control group after it.
inline constexpr const char* kTeammateOption = "--teammate";
// After the teammate: what its processes together may take, "<pids>:<bytes>"
// (0: no limit of that kind), put on its groups (SandboxCgroup::place).
inline constexpr const char* kLimitsOption = "--limits";
// After the limits: the folder of the teammate's group lock
// (TeammateGroupLock), which only the host's account may enter.
inline constexpr const char* kLocksOption = "--locks";
// argv: velto-sandbox-exec init [--account <uid>:<gid>] [--scope] [--argv0 <name>] -- <command...>
inline constexpr const char* kInit = "init";
// Become this account before the command, in a user namespace of its own
// (the host runs as root, and so does bwrap).
inline constexpr const char* kAccountOption = "--account";
// Scope abstract Unix sockets and signals with Landlock before the command.
inline constexpr const char* kScopeOption = "--scope";
// Start the command under this name (its argv[0]) rather than its path: a
// login shell is told so by a name that begins with a dash.
inline constexpr const char* kArgv0Option = "--argv0";
// Where the program is shown inside the sandbox (read-only).
inline constexpr const char* kPathInside = "/run/velto/sandbox-exec";
// The init's end of the status pipe, as the relay hands it through bwrap.
inline constexpr int kStatusFd = 3;
// The command's environment crosses the relay and bwrap as variables of
// these names, each holding one "NAME=value" of it: the dynamic loader and
// the C library read none of them, so a variable meant for the command
// (LD_PRELOAD) cannot act on the programs outside the sandbox. The init
// runs the command with these entries and nothing else.
inline constexpr const char* kVariablePrefix = "VELTO_SANDBOX_VAR_";
// PATH of the relay and bwrap themselves.
inline constexpr const char* kOutsidePath = "/usr/sbin:/usr/bin:/sbin:/bin";

}  // namespace SandboxExecCommand
}  // namespace velto
