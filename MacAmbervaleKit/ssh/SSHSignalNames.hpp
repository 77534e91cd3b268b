#pragma once

#include <string>

namespace velto {

// The names an exit-signal request carries for a signal number.
namespace SSHSignalNames {

// The protocol's own name ("TERM", "KILL", "SEGV", ...) for the thirteen
// signals it names; "SIG@openssh.com", the name clients know for any other
// signal, for the rest.
std::string nameOf(int signal);

}  // namespace SSHSignalNames
}  // namespace velto
