#pragma once

#include <cerrno>
#include <cstring>
#include <string>

namespace velto {

// Why a process could not be started (fork, clone, posix_spawn), in words a
// client can act on. The system's word for a limit on processes reached
// (EAGAIN: "Resource temporarily unavailable") names no cause, so it is
// said as what it is. Header-only: the sandbox's relay uses it too.
namespace ProcessStartFailure {

inline std::string describe(int error) {
    std::string words = std::strerror(error);
    if (error == EAGAIN) words += " (out of processes: a limit on how many may run at once is reached)";
    return words;
}

}  // namespace ProcessStartFailure
}  // namespace velto
