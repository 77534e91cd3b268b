#pragma once

#include "platform/TeammateAccount.hpp"
#include "platform/TeammateSandbox.hpp"

namespace velto {

// What a host running as root does to a teammate's folders before its
// processes run there as the teammate account: the host keeps owning them,
// and the account's group may write in them. The tenant root, which is the
// teammate's home, gets the sticky bit as well: the teammate adds and changes
// entries of its own there, while the host's (Signing, bin, Projects, tmp
// themselves) can be neither renamed nor replaced by a link that would send
// the host's later writes elsewhere.
namespace TeammateFolderAccess {

// The tenant root, its "tmp", the confinement's work folders (each inside the
// tenant root, reached without following a link) and the team's shared
// folder. Throws TeammateSandboxError naming the folder that could not be
// lent.
void lend(const TeammateConfinement& confinement, const TeammateAccount& account);

}  // namespace TeammateFolderAccess
}  // namespace velto
