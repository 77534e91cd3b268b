#pragma once

#include <sys/types.h>

#include <array>
#include <csignal>
#include <string>

#include "platform/UniqueFd.hpp"

namespace velto {

// Starts a program the way posix_spawn does with file actions and
// attributes: a clone that shares the host's memory and suspends the calling
// thread until the child has exec'd or ended (CLONE_VM | CLONE_VFORK), on a
// stack of its own, so that a start costs the same however many threads and
// how much memory the host holds (fork would copy the page tables). Beyond
// what spawn attributes offer, the child takes back the descriptor limit the
// host found at start (DescriptorLimit), can get a controlling terminal and
// can end with its parent. The child always gets an empty signal mask and
// nothing open above fd 2; everything else is chosen here. The steps run in
// this order: signals, group, parent death, standard streams, controlling
// terminal, working folder, descriptors above 2, limit, exec. Prepare
// everything before start(): the child makes only system calls.
class ChildLaunch {
public:
    enum class Group {
        inherited,  // the caller's process group
        own,        // a process group of its own
        session,    // a session of its own
    };
    enum class Lookup {
        exactPath,   // the program is run as given
        // A name without '/' is looked up on the host's PATH, and a file
        // without a #! line runs in /bin/sh, as execvp does.
        searchPATH,
    };

    // Standard stream `target` (0, 1 or 2) becomes a copy of `source`.
    ChildLaunch& stream(int target, int source);
    // Standard stream `target` is /dev/null, opened with `flags`.
    ChildLaunch& nullStream(int target, int flags);
    ChildLaunch& directory(std::string folder);
    // As directory(), but a folder that cannot be entered keeps the caller's.
    ChildLaunch& directoryIfPresent(std::string folder);
    ChildLaunch& group(Group group);
    // Standard input, a terminal, becomes the controlling terminal of the
    // child's new session (with Group::session); where it cannot, the child
    // runs without one.
    ChildLaunch& controllingTerminal();
    // The child is killed when the thread that started it ends, and does not
    // run at all when the host ended before it could ask for that.
    ChildLaunch& endWithParent();
    // These signals get their default handling back (the host ignores SIGPIPE,
    // and an ignored signal stays ignored across exec).
    ChildLaunch& defaultSignals(const sigset_t& signals);
    ChildLaunch& allSignalsDefault();
    // A step or exec that fails ends the child with status 127, as a shell
    // reports a command it cannot run, and start() answers that child.
    ChildLaunch& failureAsExitStatus();

    // 0 with the child's id in `pid`, or the errno of the step that failed
    // (the child is then collected), as posix_spawn answers.
    int start(pid_t& pid, const char* program, char* const argv[], char* const envp[],
              Lookup lookup = Lookup::exactPath) const;

    // As start(), but the program is not the caller's child: a clone in
    // between, made as the child above is (it shares the host's memory and
    // descriptor table and only makes system calls), starts it and ends at
    // once, so the program passes to init (or the nearest subreaper) and
    // nothing is left for the host to collect. `pidfd` holds the program
    // itself, made by the same clone that made it, so it can never name
    // another process; it stays empty where the kernel makes no pidfds.
    // endWithParent() and failureAsExitStatus() do not apply: the program's
    // parent ends at once, and a failure is always answered.
    int startDetached(pid_t& pid, UniqueFd& pidfd, const char* program, char* const argv[], char* const envp[],
                      Lookup lookup = Lookup::exactPath) const;

    // One standard stream as the child gets it (read by the child).
    struct Stream {
        int target = -1;
        int source = -1;  // -1: /dev/null
        int flags = 0;
    };

private:
    int launch(pid_t& pid, int* pidfd, const char* program, char* const argv[], char* const envp[],
               Lookup lookup) const;

    std::array<Stream, 3> streams_{};
    int streamCount_ = 0;
    std::string directory_;
    bool directorySet_ = false;
    bool directoryRequired_ = true;
    Group group_ = Group::inherited;
    bool controllingTerminal_ = false;
    bool endWithParent_ = false;
    bool failureAsExitStatus_ = false;
    sigset_t defaults_{};
    bool defaultsSet_ = false;
};

}  // namespace velto
