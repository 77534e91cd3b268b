#pragma once

#include <sys/resource.h>

#include <optional>

namespace velto {

// How many files a program may hold open. Called once at the start of each
// program's main, before any thread starts.
class DescriptorLimit {
public:
    // Raises the soft RLIMIT_NOFILE to the hard one, as servers do: the
    // usual soft limit of 1,024 is there for old select(2) callers, and a
    // host serving many sessions, each with open files and folders, needs
    // more. Nothing here uses select(2). Where it cannot be raised the limit
    // stays as it was. The soft limit found here is kept for the children.
    static void raiseToHardLimit() noexcept;

    // In a forked child, before exec: puts back the soft limit this program
    // found at start. The raise is for the host alone; a shell, a build or a
    // program that uses select(2) or walks every descriptor expects what the
    // account was given, as under any other server. Does nothing where no
    // raise happened. One system call, no allocation: safe between fork and
    // exec.
    static void restoreInChild() noexcept;

    // The soft and hard limits found at start, where a raise happened: for a
    // launcher that hands them to its child itself, without calling here.
    static std::optional<rlimit> foundAtStart() noexcept;
};

}  // namespace velto
