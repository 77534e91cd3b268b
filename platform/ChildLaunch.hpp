#pragma once

#include <sys/types.h>

#include <array>
#include <csignal>
#include <string>

namespace velto {

// Starts a program the way posix_spawn would with file actions and
// attributes, in a forked child, so that the child can also take back the
// descriptor limit the host found at start (DescriptorLimit::restoreInChild),
// which no spawn attribute can set. The child always gets an empty signal
// mask and nothing open above fd 2; everything else is chosen here. The
// steps run in this order: signals, group, standard streams, working folder,
// descriptors above 2, limit, exec. Prepare everything before start(): the
// child makes only system calls.
class ChildLaunch {
public:
    enum class Group {
        inherited,  // the caller's process group
        own,        // a process group of its own
        session,    // a session of its own
    };
    enum class Lookup {
        exactPath,   // the program is run as given
        searchPATH,  // a name without '/' is looked up on PATH
    };

    // Standard stream `target` (0, 1 or 2) becomes a copy of `source`.
    ChildLaunch& stream(int target, int source);
    // Standard stream `target` is /dev/null, opened with `flags`.
    ChildLaunch& nullStream(int target, int flags);
    ChildLaunch& directory(std::string folder);
    ChildLaunch& group(Group group);
    // These signals get their default handling back (the host ignores SIGPIPE,
    // and an ignored signal stays ignored across exec).
    ChildLaunch& defaultSignals(const sigset_t& signals);
    ChildLaunch& allSignalsDefault();

    // 0 with the child's id in `pid`, or the errno of the step that failed
    // (the child is then collected), as posix_spawn answers.
    int start(pid_t& pid, const char* program, char* const argv[], char* const envp[],
              Lookup lookup = Lookup::exactPath) const;

    // One standard stream as the child gets it (read by the forked child).
    struct Stream {
        int target = -1;
        int source = -1;  // -1: /dev/null
        int flags = 0;
    };

private:
    std::array<Stream, 3> streams_{};
    int streamCount_ = 0;
    std::string directory_;
    bool directorySet_ = false;
    Group group_ = Group::inherited;
    sigset_t defaults_{};
    bool defaultsSet_ = false;
};

}  // namespace velto
