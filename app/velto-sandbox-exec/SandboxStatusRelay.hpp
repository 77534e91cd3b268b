#pragma once

#include "platform/SandboxCgroup.hpp"

namespace velto {

// The host's direct child for a sandboxed command: runs bwrap with the write
// end of the status pipe at SandboxExecCommand::kStatusFd, waits for it, and
// ends as the command inside ended, so that whoever started the command
// (SSH exec, a shell's reaper, the process runner) reads the same wait
// status as for a command run without a sandbox. When no report came (bwrap
// could not make the sandbox) it ends as bwrap did.
//
// SIGTERM, SIGINT and SIGHUP end it as they would by default, but only once
// it has ended the sandbox (bwrap and everything inside) and left its
// groups. It also watches the host itself: once the host has ended, however it
// ended, the relay kills bwrap and lets go of the status pipe, so the
// sandbox's init and every process inside end too.
//
// A teammate's sandbox runs in the teammate's control groups (SandboxCgroup),
// which the relay joins before it starts bwrap and leaves on every way out
// but SIGKILL (what that leaves the host removes). The teammate's limits (SandboxCgroup::Limits) are
// put on its groups before bwrap starts; where they cannot be, the relay
// says why on its error stream and ends with 127, and bwrap never runs.
namespace SandboxStatusRelay {

// bwrapArgv: bwrap's path, its arguments, then a null; teammate: whose
// sandbox it is, or null; lockFolder: where the teammate's group lock lies.
int run(char* const* bwrapArgv, const char* teammate, const SandboxCgroup::Limits& limits = {},
        const char* lockFolder = nullptr);

}  // namespace SandboxStatusRelay
}  // namespace velto
