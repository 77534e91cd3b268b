#pragma once

namespace velto {

// The host's direct child for a sandboxed command: runs bwrap with the write
// end of the status pipe at SandboxExecCommand::kStatusFd, waits for it, and
// ends as the command inside ended, so that whoever started the command
// (SSH exec, a shell's reaper, the process runner) reads the same wait
// status as for a command run without a sandbox. When no report came (bwrap
// could not make the sandbox) it ends as bwrap did.
//
// Its signal dispositions stay the default ones: a signal the host sends it
// ends it, and bwrap (--die-with-parent) and everything in the sandbox with it.
namespace SandboxStatusRelay {

// bwrapArgv: bwrap's path, its arguments, then a null.
int run(char* const* bwrapArgv);

}  // namespace SandboxStatusRelay
}  // namespace velto
