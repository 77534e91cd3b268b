#include "protocol/http/HTTPSocketWatch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velto {

HTTPSocketWatch::HTTPSocketWatch(const boost::asio::any_io_executor& executor, curl_socket_t fd,
                                 std::uint64_t openedAs)
    : descriptor(executor), socket(fd), generation(openedAs) {
    boost::system::error_code error;
    descriptor.assign(fd, error);
    if (error == boost::system::errc::file_exists) {
        // A transfer on another thread of this event loop has just put the
        // connection back in the cache and not yet let go of its
        // registration: a copy of the socket gets one of its own.
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) throw boost::system::system_error(errno, boost::system::system_category());
        boost::asio::posix::stream_descriptor own(executor);
        own.assign(copy, error);
        if (error) ::close(copy);
        descriptor = std::move(own);
        ownsCopy = true;
    }
    if (error) throw boost::system::system_error(error);
}

void HTTPSocketWatch::letGo() {
    removed = true;
    boost::system::error_code ignored;
    if (ownsCopy) {
        descriptor.close(ignored);
    } else {
        descriptor.release();
    }
}

}  // namespace velto
