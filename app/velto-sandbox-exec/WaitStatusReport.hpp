#pragma once

#include <optional>

namespace velto {

// The sandboxed command's wait status as the init hands it to the relay: one
// line "status <decimal wait status>\n" on the status pipe.
namespace WaitStatusReport {

// Writes the report; false when the pipe took less than all of it.
bool send(int fd, int waitStatus);

// The report on a pipe whose writers are gone, or nothing when there is none
// or it is not a plain exit or death by a signal (a process inside can reach
// the pipe through /proc and write what it likes: what it can claim is only
// an ending its own command could have had).
std::optional<int> receive(int fd);

// Ends this process as the wait status says: exits with its code, or dies of
// its signal without a core file. A signal that neither ends nor stops a
// process by default (or a stop signal, which must not leave the caller
// waiting) becomes exit code 128 + its number.
[[noreturn]] void endLike(int waitStatus);

}  // namespace WaitStatusReport
}  // namespace velto
