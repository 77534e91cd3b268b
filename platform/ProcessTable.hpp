#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto {

// What /proc tells of other processes, read fresh on every call. A process
// that ends meanwhile answers as if it had never been there.
namespace ProcessTable {

// Every process of this PID namespace.
std::vector<pid_t> all();
std::size_t threadCount(pid_t pid);
// The children of every thread of `pid`.
std::vector<pid_t> children(pid_t pid);
// Every process below `pid`, breadth first.
std::vector<pid_t> descendants(pid_t pid);
std::optional<pid_t> parentOf(pid_t pid);
// The process's effective user.
std::optional<uid_t> userOf(pid_t pid);
// Whether one of the process's descriptors is the socket with this inode.
// `unreadable` when the process is there but its descriptors may not be
// read, or `deadline` passed before all were read: a process may hold
// hundreds of thousands.
enum class Holding { held, notHeld, unreadable };
Holding holdsSocket(pid_t pid, std::uint64_t inode, std::chrono::steady_clock::time_point deadline);
// The program's file name, without its folder.
std::string programName(pid_t pid);
std::vector<std::string> commandLine(pid_t pid);

}  // namespace ProcessTable
}  // namespace velto
