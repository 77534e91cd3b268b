#pragma once

#include <sys/types.h>

#include <cstddef>

namespace velto {

// The process groups of children that must not outlive the host (scripts a
// client started), listed while their leader runs, so that a stopping host
// and the crash guard's signal handler can end them. A fixed table of
// atomics: the handler may read it at any moment, so it takes no lock and
// touches no heap.
class RunningProcessGroups {
public:
    static constexpr std::size_t capacity = 256;

    // Lists a group; the slot to remove it with, or -1 when the table is full
    // (that group then does not end with the host).
    static int add(pid_t group) noexcept;
    // Unlisted before the leader is reaped: once reaped, its id may be reused.
    static void remove(int slot) noexcept;
    // Sends signal to every listed group. Safe in a signal handler.
    static void signalAll(int signal) noexcept;
    static std::size_t count() noexcept;
};

}  // namespace velto
