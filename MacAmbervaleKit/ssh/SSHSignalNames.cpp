#include "MacAmbervaleKit/ssh/SSHSignalNames.hpp"

#include <signal.h>

#include <array>
#include <utility>

namespace velto {

std::string SSHSignalNames::nameOf(int signal) {
    static constexpr std::array<std::pair<int, const char*>, 13> kProtocolNames{{
        {SIGABRT, "ABRT"}, {SIGALRM, "ALRM"}, {SIGFPE, "FPE"}, {SIGHUP, "HUP"}, {SIGILL, "ILL"},
        {SIGINT, "INT"}, {SIGKILL, "KILL"}, {SIGPIPE, "PIPE"}, {SIGQUIT, "QUIT"}, {SIGSEGV, "SEGV"},
        {SIGTERM, "TERM"}, {SIGUSR1, "USR1"}, {SIGUSR2, "USR2"},
    }};
    for (const auto& [number, name] : kProtocolNames) {
        if (number == signal) return name;
    }
    return "SIG@openssh.com";
}

}  // namespace velto
