#include "protocol/http/HTTPKeptSockets.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

namespace velto {
namespace {

// The same address and port; the IPv6 flow label and scope play no part.
bool sameEnd(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return false;
}

bool hasEnds(curl_socket_t socket, const sockaddr_storage& local, const sockaddr_storage& peer) {
    sockaddr_storage end{};
    socklen_t length = sizeof end;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&end), &length) != 0 || !sameEnd(end, local)) return false;
    end = {};
    length = sizeof end;
    return ::getpeername(socket, reinterpret_cast<sockaddr*>(&end), &length) == 0 && sameEnd(end, peer);
}

}  // namespace

// Lets go of an event loop's kept registrations as the loop is destroyed,
// while its reactor is still there to take them out. Services shut down in
// the reverse order of their making, and this one is made after the
// reactor: the first registration on a loop makes the reactor.
class HTTPKeptSockets::LoopService : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;
    explicit LoopService(boost::asio::execution_context& loop) : service(loop) {}

private:
    void shutdown() override { HTTPKeptSockets::shared().forgetLoop(context()); }
};

HTTPKeptSockets& HTTPKeptSockets::shared() {
    // Never destroyed: libcurl may close connections, through onClose, from
    // the destructors of other statics.
    static auto* sockets = new HTTPKeptSockets();
    return *sockets;
}

int HTTPKeptSockets::onOpened(void* self, curl_socket_t socket, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<HTTPKeptSockets*>(self)->opened(socket);
    return CURL_SOCKOPT_OK;
}

int HTTPKeptSockets::onClose(void* self, curl_socket_t socket) {
    static_cast<HTTPKeptSockets*>(self)->closing(socket);
    return ::close(socket) == 0 ? 0 : 1;
}

void HTTPKeptSockets::letGo(Socket& entry) {
    if (entry.kept) entry.kept->letGo();
    entry.kept.reset();
}

boost::asio::execution_context& HTTPKeptSockets::loopOf(HTTPSocketWatch& watch) {
    return boost::asio::query(watch.descriptor.get_executor(), boost::asio::execution::context);
}

void HTTPKeptSockets::opened(curl_socket_t socket) {
    std::lock_guard hold(lock_);
    Socket& entry = sockets_[socket];
    // A registration left from an earlier socket of this number (one closed
    // some other way) is gone from its reactor with that socket; letting go
    // of it here touches nothing, since the new socket is in no reactor yet.
    letGo(entry);
    entry.generation = ++lastGeneration_;
}

void HTTPKeptSockets::closing(curl_socket_t socket) {
    std::lock_guard hold(lock_);
    const auto found = sockets_.find(socket);
    if (found == sockets_.end()) return;
    letGo(found->second);
    sockets_.erase(found);
}

std::uint64_t HTTPKeptSockets::generation(curl_socket_t socket) {
    std::lock_guard hold(lock_);
    const auto found = sockets_.find(socket);
    return found == sockets_.end() ? 0 : found->second.generation;
}

std::shared_ptr<HTTPSocketWatch> HTTPKeptSockets::take(curl_socket_t socket,
                                                       const boost::asio::any_io_executor& executor) {
    std::lock_guard hold(lock_);
    const auto found = sockets_.find(socket);
    if (found == sockets_.end() || !found->second.kept) return nullptr;
    Socket& entry = found->second;
    if (entry.kept->descriptor.get_executor() != executor) {
        letGo(entry);
        return nullptr;
    }
    return std::exchange(entry.kept, nullptr);
}

curl_socket_t HTTPKeptSockets::connectionBetween(const sockaddr_storage& local, const sockaddr_storage& peer) {
    // Held while each socket is asked: none of them closes meanwhile.
    std::lock_guard hold(lock_);
    for (const auto& [socket, entry] : sockets_) {
        if (hasEnds(socket, local, peer)) return socket;
    }
    return CURL_SOCKET_BAD;
}

bool HTTPKeptSockets::keep(const std::shared_ptr<HTTPSocketWatch>& watch) {
    if (watch->ownsCopy || watch->waiting() || watch->generation == 0) return false;
    // Made before the lock is taken: a loop being destroyed takes the lock
    // in the service's shutdown.
    boost::asio::use_service<LoopService>(loopOf(*watch));
    std::lock_guard hold(lock_);
    const auto found = sockets_.find(watch->socket);
    if (found == sockets_.end() || found->second.generation != watch->generation || found->second.kept) return false;
    found->second.kept = watch;
    return true;
}

void HTTPKeptSockets::forgetLoop(const boost::asio::execution_context& loop) {
    std::lock_guard hold(lock_);
    for (auto& [socket, entry] : sockets_) {
        if (entry.kept && &loopOf(*entry.kept) == &loop) letGo(entry);
    }
}

}  // namespace velto
