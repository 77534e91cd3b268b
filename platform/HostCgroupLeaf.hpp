#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velto {

// The kernel lets a control group hand controllers down to groups below it
// only while it holds no process itself. A host started in a group of its
// own that is delegated to it (a service manager's scope with delegation,
// as scripts/run.sh and the desktop entries ask for) moves itself into a
// leaf group of that group, SandboxCgroup::kHostLeaf, and enables there the
// controllers that the teammates' groups beside the leaf need for their
// limits. Anywhere else the host stays where it is and says why.
//
// Run once at start, before the host starts threads or children: it moves
// the whole process, and a group that holds a process the host did not make
// is not the host's to rearrange.
namespace HostCgroupLeaf {

// What the teammates' groups need for their limits.
inline const std::vector<std::string> kControllers{"pids", "memory"};

struct Outcome {
    // The delegated group, which now holds no process and hands controllers
    // down; empty when the host stayed where it was.
    std::string group;
    // Why the host stayed where it was, or which controller could not be
    // handed down after the move; empty when all went as asked.
    std::string reason;
};

// Moves the calling process into the leaf of its group when that group is
// delegated to this account and holds this process alone, then enables the
// `controllers` the group offers in its cgroup.subtree_control.
Outcome enter(const std::vector<std::string>& controllers = kControllers);

// Whether the group at `folder` is delegated to this account: systemd marks
// a delegated group with a "trusted.delegate" or "user.delegate" attribute;
// an unmarked group of an account other than root counts when that account
// owns it (older service managers hand it over by owner alone). Root owns
// every group, so for root only the mark counts.
bool isDelegated(const std::string& folder);

}  // namespace HostCgroupLeaf
}  // namespace velto
