#pragma once

#include <optional>

#include "MacAmbervaleKit/ssh/ChildExit.hpp"

struct ssh_channel_struct;

namespace velto {

// How a session channel whose command or shell is done ends, the same for
// both: the exit first (clients that see end-of-file or the close before it
// take the end for a failure), then end-of-file, then close. A child a
// signal ended reports exit-signal alone: a client that also got an exit
// status would take it for the child's own exit (OpenSSH's ssh would exit
// with the signal's number rather than 255). No exit at all (a parked
// shell) sends only end-of-file and close.
namespace SSHChannelEnd {

void finish(ssh_channel_struct* channel, const std::optional<ChildExit>& exit);

}  // namespace SSHChannelEnd
}  // namespace velto
