#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velto {

// Starts a program that is not to be tied to this process (a file manager
// window, the host started again by "Quit & Relaunch"). It gets a session of
// its own, so neither our terminal nor a signal to our process group reaches
// it; the default handling of every signal and an empty signal mask, since
// the host ignores SIGPIPE and an ignored signal stays ignored across exec;
// and no descriptor of ours above 2, so it never holds our sockets. The
// arguments go to execve as they are: no shell and no expansion. The caller
// reaps the child, or leaves that to whoever outlives it.
namespace DetachedSpawn {

enum class Streams {
    inherited,   // 0, 1 and 2 stay ours (the host's log and terminal)
    nullDevice,  // 0, 1 and 2 are /dev/null
};

enum class Lookup {
    exactPath,   // `program` is run as given
    searchPATH,  // a name without '/' is looked up on PATH
};

struct Request {
    std::string program;
    // Starts with argv[0].
    std::vector<std::string> arguments;
    Streams streams = Streams::nullDevice;
    Lookup lookup = Lookup::exactPath;
};

// The new process's id, or none with the reason in `problem`.
std::optional<pid_t> spawn(const Request& request, std::string& problem);

}  // namespace DetachedSpawn
}  // namespace velto
