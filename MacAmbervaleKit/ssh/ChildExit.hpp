#pragma once

#include <optional>

namespace velto {

// How a command or a shell ended, as its channel reports it.
struct ChildExit {
    // The exit code, or the number of the signal that ended the child
    // (for the log).
    int status = 0;
    // The signal that ended it; the client then learns that alone, as
    // exit-signal, and no exit status.
    std::optional<int> signal;
    bool coreDumped = false;

    // What waitpid's status says: the exit code, or the signal and whether
    // it left a core.
    static ChildExit ofWaitStatus(int waitStatus);
    // A plain exit with `code`.
    static ChildExit exited(int code);

    bool operator==(const ChildExit&) const = default;
};

}  // namespace velto
