#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// A teammate's sandbox runs in a control group of its own (cgroup v2), made
// by the sandbox's relay, outside the sandbox, inside the group the host
// runs in (or beside the host's leaf, see teammatesParent), and named after
// the teammate. The kernel marks every socket with the group of the process
// that made it, and the sandbox's processes cannot leave their group (no
// cgroup file system is shown inside, and they may not mount one), so a
// socket made in a sandbox tells whose it is even where no process shows it:
// sent away in flight over a Unix socket, or kept in an io_uring, neither of
// which a look at the sandbox's descriptors would see.
//
// Where the host's group cannot hold groups of ours (no cgroup v2, a group
// the host's account may not write), sandboxes run without one; the
// local-peer check then looks at their processes instead. A limit, though,
// is never given up: a sandbox that cannot be put under it does not start.
//
// The relay links this file alone: plain system calls and strings.
namespace SandboxCgroup {

inline constexpr std::string_view kPrefix = "velto-teammate-";
// The group a host in a delegated group moves itself into (HostCgroupLeaf),
// so that the delegated group holds no process and may hand controllers
// down to the teammates' groups beside this one.
inline constexpr std::string_view kHostLeaf = "velto-host";

// The group's folder name for a teammate ("velto-teammate-" and the id's
// bytes in hexadecimal); empty when the id is too long for a name.
std::string folderName(std::string_view teammate);
// The teammate a folder name stands for, when it is one of these names.
std::optional<std::string> teammateOf(std::string_view folderName);

// Where the cgroup v2 file system is mounted; empty when it is not.
const std::string& mountPoint();

// The cgroup v2 folder of a process (0: the calling one); empty when there
// is none.
std::string folderOf(pid_t pid = 0);

// Where teammates' groups go for a process (0: the calling one, a host or
// its relay): beside the host's leaf when the process is in it, else in the
// process's own group; empty when it has no v2 group.
std::string teammatesParent(pid_t pid = 0);

// What one teammate's processes together may take of this computer, so that
// a fork bomb or a runaway build in a sandbox stops at its group's limit
// while the host and other teammates go on. 0: no limit of that kind.
struct Limits {
    std::uint64_t pids = 0;
    std::uint64_t memoryBytes = 0;

    // "<pids>:<bytes>", as the relay's command line carries it.
    std::string text() const;
    static std::optional<Limits> parse(std::string_view text);
};

// Where a relay put itself before starting its teammate's sandbox: the
// groups it joined, or why the sandbox may not start.
struct Placement {
    // The teammate's v2 group; empty where the host's group cannot hold one
    // (the sandbox is then told apart by its processes), unless a limit
    // needs it, which refuses instead.
    std::string group;
    // The teammate's groups in cgroup v1 hierarchies of pids or memory
    // (hybrid systems), which carry the limits v2 cannot.
    std::vector<std::string> limited;
    // The v2 group the process left for `group`, where leaving puts it back
    // (its parent may hand controllers down and then holds no process).
    std::string home;
    // Set when a limit asked for cannot be put on the sandbox, or the
    // teammate's group lock cannot be had: what failed, where, and the
    // system's word for it. Nothing is joined then.
    std::string refusal;
};

// Moves the calling process into its teammate's groups, made (in
// teammatesParent(), and inside its own v1 groups) when missing, with
// `limits` on them: pids.max and memory.max on the v2 group where its
// parent hands those controllers down (the parent is asked to), and
// otherwise on groups of the teammate's in the v1 hierarchies of pids and
// memory. The groups are made, limited and joined while the teammate's lock
// in `lockFolder` is held; a group that a leaving sibling removes meanwhile
// is made again (the rule is stated at enterGroup in the source), and a
// group made before a later step failed is removed again. The wait for the
// lock is bounded (and ends early when `interrupt`, a descriptor, becomes
// readable); one that runs out is a refusal. A limit of 0 asks for nothing;
// any other is on the process before this returns, or the placement is a
// refusal.
Placement place(std::string_view teammate, const Limits& limits, const std::string& lockFolder,
                int interrupt = -1);
// The host's check before it starts a relay: whether each step of place()
// could be taken (the controllers are there, the files may be written),
// without taking any and without waiting on a lock. A teammate's group that
// a leaving relay removes while it is looked at counts as one still to be
// made. Answers why a sandbox of the teammate cannot be placed under its
// limits, or nothing.
std::optional<std::string> prepare(std::string_view teammate, const Limits& limits);
// Moves the calling process back out of the groups it joined and removes
// those left empty (a group another sandbox of the teammate still runs in
// stays for that one), without the lock: rmdir(2) takes only an empty
// group, and a sibling that is joining makes it again. Answers what
// failed, one line each, or empty.
std::string leave(const Placement& placement);

// Where the teammates' groups of this process are made: teammatesParent()
// and its groups in the v1 hierarchies of pids and memory.
std::vector<std::string> teammateParents();

// What removeEmptyGroups did with each teammate group it found.
struct Sweep {
    std::vector<std::string> removed;
    std::vector<std::string> busy;
    // The group and why it could not be removed.
    std::vector<std::string> failed;
};
// Removes the empty teammate groups (named as folderName() names them) in
// `parents` whose teammate's lock is in `lockFolder` (the groups of the host
// that folder belongs to: its relays take the lock before they make a
// group); groups with processes stay, so do those whose teammate's lock a
// relay holds (it is joining them), and so do other hosts' groups.
Sweep removeEmptyGroups(const std::vector<std::string>& parents, const std::string& lockFolder);

// Writes `text` into a control group's file (cgroup.procs,
// cgroup.subtree_control, a limit) in one write; false with errno set when
// the file cannot be opened or takes less.
bool writeGroupFile(const std::string& file, const std::string& text);

// The processes in the group `folder` itself (not in groups below it).
std::vector<pid_t> processesIn(const std::string& folder);

// The teammates' groups inside `folder`, by their cgroup id (the id the
// kernel gives sockets).
std::map<std::uint64_t, std::string> groupsIn(const std::string& folder);

}  // namespace SandboxCgroup
}  // namespace velto
