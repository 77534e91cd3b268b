#pragma once

namespace velto {

// How many files a program may hold open. Called once at the start of each
// program's main, before any thread starts.
class DescriptorLimit {
public:
    // Raises the soft RLIMIT_NOFILE to the hard one, as servers do: the
    // usual soft limit of 1,024 is there for old select(2) callers, and a
    // host serving many sessions, each with open files and folders, needs
    // more. Nothing here uses select(2). Where it cannot be raised the limit
    // stays as it was.
    static void raiseToHardLimit() noexcept;
};

}  // namespace velto
