#include "platform/LaunchedProcess.hpp"

#include <poll.h>

#include <cerrno>

namespace velto {

bool LaunchedProcess::running() const {
    if (!fd_) return false;
    pollfd entry{fd_.get(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 0;
}

}  // namespace velto
