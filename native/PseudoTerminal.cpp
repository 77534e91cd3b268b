#include "native/PseudoTerminal.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace velto {

PseudoTerminal PseudoTerminal::open(unsigned short rows, unsigned short columns) {
    PseudoTerminal pair;
    pair.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const bool ready = pair.master >= 0 && ::grantpt(pair.master) == 0 && ::unlockpt(pair.master) == 0;
    if (ready) pair.slave = ::ioctl(pair.master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
    winsize size{rows, columns, 0, 0};
    if (pair.slave >= 0 && ::ioctl(pair.master, TIOCSWINSZ, &size) == 0) return pair;
    const int error = errno;
    if (pair.master >= 0) ::close(pair.master);
    if (pair.slave >= 0) ::close(pair.slave);
    errno = error;
    return PseudoTerminal{};
}

std::string PseudoTerminal::slavePath() const {
    char path[128] = {};
    if (master < 0 || ::ptsname_r(master, path, sizeof path) != 0) return {};
    return path;
}

}  // namespace velto
