#include "MacAmbervaleKit/core/AmbervaleTCPListener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void setIntOption(int fd, int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof value); }

void applyTransportSettings(int fd) {
    setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, AmbervaleTCPListener::kKeepAliveIdleSeconds);
    setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, AmbervaleTCPListener::kKeepAliveIntervalSeconds);
    setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, AmbervaleTCPListener::kKeepAliveCount);
    setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

// Errors of one accept that say nothing about the listener itself.
bool isTransientAcceptError(int error) {
    return error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM;
}

// The system is short of descriptors or memory: accepting again at once
// would spin, giving up would drop every later client.
bool isExhaustionError(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

AmbervaleTCPListener::AmbervaleTCPListener(asio::io_context& io) : acceptor_(io), retryTimer_(io) {}

AmbervaleTCPListener::~AmbervaleTCPListener() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

std::shared_ptr<AmbervaleTCPListener> AmbervaleTCPListener::open(asio::io_context& io, const std::string& host,
                                                                 std::uint16_t port,
                                                                 const std::string& errorDomain) {
    auto listener = std::make_shared<AmbervaleTCPListener>(io);
    boost::system::error_code error;
    const auto address = asio::ip::make_address(host, error);
    if (error) throw Error(errorDomain, error.value(), "invalid listen address \"" + host + "\"");
    const tcp::endpoint endpoint(address, port);
    const int fd = ::socket(address.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw Error(errorDomain, errno, std::strerror(errno));
    listener->acceptor_.assign(endpoint.protocol(), fd, error);
    if (error) {
        ::close(fd);
        throw Error(errorDomain, error.value(), error.message());
    }
    listener->acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) listener->acceptor_.bind(endpoint, error);
    if (!error) listener->acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (!error) listener->port_ = listener->acceptor_.local_endpoint(error).port();
    listener->isV6_ = address.is_v6();
    if (error) throw Error(errorDomain, error.value(), error.message());
    return listener;
}

void AmbervaleTCPListener::start(ConnectionHandler onConnection, StateHandler onState) {
    onConnection_ = std::move(onConnection);
    onState_ = std::move(onState);
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
        if (!self->cancelled_ && self->onState_) self->onState_(Ready{});
    });
    waitForClient();
}

void AmbervaleTCPListener::cancel() {
    cancelled_ = true;
    retryTimer_.cancel();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

void AmbervaleTCPListener::waitForClient() {
    acceptor_.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](boost::system::error_code error) {
        if (self->cancelled_) return;
        if (error) {
            self->fail(error.message());
        } else {
            self->acceptPending();
        }
    });
}

// Accepting by hand with accept4 is the only way to get the connection's
// descriptor close-on-exec from its first instant.
void AmbervaleTCPListener::acceptPending() {
    for (;;) {
        const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            handOver(fd);
            if (cancelled_) return;  // the handler may have stopped the listener
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) break;
        if (isTransientAcceptError(error)) continue;
        if (isExhaustionError(error)) {
            retryLater();
            return;
        }
        fail(std::strerror(error));
        return;
    }
    waitForClient();
}

void AmbervaleTCPListener::retryLater() {
    retryTimer_.expires_after(std::chrono::milliseconds(100));
    retryTimer_.async_wait([self = shared_from_this()](boost::system::error_code error) {
        if (!error && !self->cancelled_) self->waitForClient();
    });
}

void AmbervaleTCPListener::handOver(int fd) {
    applyTransportSettings(fd);
    tcp::socket socket(acceptor_.get_executor());
    boost::system::error_code error;
    socket.assign(isV6_ ? tcp::v6() : tcp::v4(), fd, error);
    if (error) {
        ::close(fd);
        return;
    }
    if (onConnection_) onConnection_(std::move(socket));
}

void AmbervaleTCPListener::fail(const std::string& description) {
    cancelled_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (onState_) onState_(Failed{description});
}

}  // namespace velto
