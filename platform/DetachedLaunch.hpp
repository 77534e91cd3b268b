#pragma once

#include <string>
#include <vector>

#include "platform/LaunchedProcess.hpp"

namespace velto {

// Starts a program that outlives the request that started it: the program
// runs in a session of its own, with /dev/null for its standard streams, no
// descriptor of ours and every signal at its default, and is never the
// host's child (a clone in between starts it and ends at once, see
// ChildLaunch::startDetached), so nothing is left to reap or to be signalled
// along with the host's process group. Like every start, it copies nothing
// of the host's memory. argv goes to execve as it is: no shell and no
// expansion. Returns once the program has been executed, with the program
// held by its pidfd so the caller can tell whether it still runs; throws an
// Error ("DesktopSession", 1) when it cannot be found or executed.
namespace DetachedLaunch {

LaunchedProcess start(const std::vector<std::string>& argv, const std::string& workingDirectory = "");

}  // namespace DetachedLaunch
}  // namespace velto
