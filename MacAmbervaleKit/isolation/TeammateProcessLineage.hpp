#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

namespace velto {

// Whether a process of this computer was started in one teammate's sandbox,
// as the kernel tells it rather than by any name the process carries: it
// descends from a sandbox relay this host started (an ancestor that is the
// host's child and runs velto-sandbox-exec), and the /tmp of its mount
// namespace is that teammate's tenant "tmp" folder itself (the same inode,
// which only the sandbox binds there). Every teammate runs as the owner's
// user, so the user id says nothing here.
//
// Reads /proc; call it off the main actor. A pid may pass to another
// process while it is read: a caller that holds the process by a pidfd
// checks afterwards that it still lives.
namespace TeammateProcessLineage {

// The parent the kernel reports for pid, or none once pid is gone.
std::optional<pid_t> parentOf(pid_t pid);

// Whether an ancestor of pid is a child of `host` whose executable is the
// file sandboxExec.
bool descendsFromRelay(pid_t pid, const std::filesystem::path& sandboxExec, pid_t host = ::getpid());

// Whether `host` is an ancestor of pid: a process the host started, itself
// or through others (a sandbox's processes included).
bool descendsFrom(pid_t pid, pid_t host = ::getpid());

// Whether the /tmp that pid sees is the folder "tmp" of tenantRoot (a real
// folder there, not a link).
bool seesTenantTmp(pid_t pid, const std::filesystem::path& tenantRoot);

// Both of the above.
bool startedInSandboxOf(pid_t pid, const std::filesystem::path& tenantRoot, const std::filesystem::path& sandboxExec,
                        pid_t host = ::getpid());

}  // namespace TeammateProcessLineage
}  // namespace velto
