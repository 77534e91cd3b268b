#pragma once

namespace velto {

// Closes every descriptor from 3 up, so that nothing of the host (listening
// sockets, other clients' connections, other shells' terminals) reaches a
// program started from a forked child. Only system calls: safe between fork
// and exec and in a signal handler.
void closeDescriptorsAbove2() noexcept;

}  // namespace velto
