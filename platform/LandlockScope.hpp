#pragma once

namespace velto {

// Landlock's scopes (kernel ABI 6 and later): a process scoped this way can
// neither connect to abstract Unix sockets nor signal processes that are
// outside its own Landlock domain. A sandbox that shares the host's network
// namespace needs the first: abstract sockets (an X server's
// "@/tmp/.X11-unix/X0", some session buses) have no file a mount namespace
// could hide. Only the scopes are restricted; file and network access are
// left to the sandbox's mounts.
//
// Plain system calls and no allocation: the sandbox's init program links
// this file alone.
namespace LandlockScope {

// The first Landlock ABI that knows scopes.
inline constexpr int kScopesABI = 6;

// The kernel's Landlock ABI version; 0 when Landlock is absent or disabled.
int abiVersion();

// Whether this kernel can scope abstract sockets and signals.
inline bool available() { return abiVersion() >= kScopesABI; }

// Restricts the calling thread (and every process it starts afterwards) to
// its own new domain for abstract Unix sockets and signals. Returns 0, or
// the errno of the step that failed. Sets no_new_privs, which Landlock
// needs of a process without CAP_SYS_ADMIN.
int restrictSelf();

}  // namespace LandlockScope
}  // namespace velto
