#pragma once

#include <sys/types.h>

namespace velto {

// How the sandbox's init, started by a bwrap that root ran without a user
// namespace, stops being root before it runs a teammate's command: it becomes
// the teammate account for good (no supplementary groups, real, effective and
// saved ids all the account's, no_new_privs), then moves into a user
// namespace of its own that maps the account alone and may make no further
// user namespaces (as bwrap's --disable-userns does for a host that is not
// root), and gives up every capability that namespace handed it. What stays
// is an unprivileged process whose files are the account's: root-owned files
// the sandbox shows read-only (/etc/shadow, the SSH host keys) are closed
// to it by their owner bits.
namespace SandboxAccount {

// Parses "<uid>:<gid>"; false for anything else, or for root's ids.
bool parse(const char* text, uid_t& uid, gid_t& gid);

// 0, or the errno of the step that failed; `step` then names it. Once a step
// has failed the process must not run the command.
int become(uid_t uid, gid_t gid, const char*& step);

}  // namespace SandboxAccount
}  // namespace velto
