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
// runs in, and named after the teammate. The kernel marks every socket with
// the group of the process that made it, and the sandbox's processes cannot
// leave their group (no cgroup file system is shown inside, and they may
// not mount one), so a socket made in a sandbox tells whose it is even
// where no process shows it: sent away in flight over a Unix socket, or
// kept in an io_uring, neither of which a look at the sandbox's
// descriptors would see.
//
// Where the host's group cannot hold groups of ours (no cgroup v2, a group
// the host's account may not write), sandboxes run without one; the
// local-peer check then looks at their processes instead.
//
// The relay links this file alone: plain system calls and strings.
namespace SandboxCgroup {

inline constexpr std::string_view kPrefix = "velto-teammate-";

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

// Moves the calling process into its teammate's group, made inside its own
// group when missing. Answers the group's folder, or empty when the process
// stays where it is.
std::string join(std::string_view teammate);
// Moves the calling process back into the group that holds `joined` and
// removes `joined` when nothing else is left in it.
void leave(const std::string& joined);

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

// Puts `limits` on the teammate's groups, from the relay before it starts
// the sandbox: pids.max and memory.max on `joined` (its parent is asked to
// hand those controllers down first), and where pids or memory is a cgroup
// v1 hierarchy instead (hybrid systems), the calling process joins a group
// of the teammate's there, made beside its own, with pids.max or
// memory.limit_in_bytes. Answers the v1 groups joined, for leaveLimited.
std::vector<std::string> limit(const std::string& joined, std::string_view teammate, const Limits& limits);
// Moves the calling process back out of the v1 groups `limit` joined and
// removes those that are empty.
void leaveLimited(const std::vector<std::string>& joined);

// The processes in the group `folder` itself (not in groups below it).
std::vector<pid_t> processesIn(const std::string& folder);

// The teammates' groups inside `folder`, by their cgroup id (the id the
// kernel gives sockets).
std::map<std::uint64_t, std::string> groupsIn(const std::string& folder);

}  // namespace SandboxCgroup
}  // namespace velto
