#pragma once

#include <fcntl.h>

namespace velto {

// Asio does not mark its sockets close-on-exec; a relay socket must never
// leak into a shell or tool the host starts.
inline void setCloseOnExec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace velto
