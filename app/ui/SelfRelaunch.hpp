#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velto {

// Starts a new host in place of this one ("Quit & Relaunch"). The program
// is given as a path and its arguments as a vector, straight to execve: no
// shell and no PATH search. The new process gets a session of its own, the
// default signal handling and no descriptor of ours but 0, 1 and 2, so it
// neither inherits the old host's sockets nor dies with its terminal.
namespace SelfRelaunch {

// This process's own executable, as the kernel knows it.
inline constexpr const char* ownExecutable = "/proc/self/exe";

// The new process's id, or none (with the reason in `problem`) when it
// could not be started. `arguments` starts with argv[0].
std::optional<pid_t> spawn(const std::string& executable, const std::vector<std::string>& arguments,
                           std::string& problem);

}  // namespace SelfRelaunch
}  // namespace velto
