#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <curl/curl.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "protocol/http/HTTPSocketWatch.hpp"

namespace velto {

// Event-loop registrations of kept-alive connections, held from one
// transfer to the next. Taking a socket into an event loop and out again
// costs three system calls (add, the non-blocking flag, remove), as much as
// the rest of a small request on a kept-alive connection; a request that
// reuses a connection on the loop the last one ran on reuses its
// registration instead.
//
// A registration is only ever handed out for the socket it was made for:
// libcurl reports each connection socket it opens and closes each one
// through this object (its socket-option and close callbacks, set on every
// easy handle), so a kept registration is let go before its socket closes,
// and one made for an earlier socket of the same number is never reused.
// The registrations kept on an event loop go when it does.
//
// Process-wide, as socket numbers are; safe from any thread.
class HTTPKeptSockets {
public:
    static HTTPKeptSockets& shared();

    // libcurl's CURLOPT_SOCKOPTFUNCTION and CURLOPT_CLOSESOCKETFUNCTION,
    // with shared() as their data.
    static int onOpened(void* self, curl_socket_t socket, curlsocktype purpose);
    static int onClose(void* self, curl_socket_t socket);

    // Which opening of `socket` is current; 0 for a socket libcurl has not
    // reported opening as a connection's.
    std::uint64_t generation(curl_socket_t socket);
    // The registration kept for `socket` on the event loop `executor` runs
    // on, or null. One kept on another loop (or another executor of it) is
    // let go here, so the caller can register the socket afresh.
    std::shared_ptr<HTTPSocketWatch> take(curl_socket_t socket, const boost::asio::any_io_executor& executor);
    // The connection socket libcurl opened whose two ends are `local` and
    // `peer` (address and port), or CURL_SOCKET_BAD. Two connected TCP
    // sockets never share both ends, so this finds the socket of a
    // connection libcurl reuses without saying which it is.
    curl_socket_t connectionBetween(const sockaddr_storage& local, const sockaddr_storage& peer);
    // Keeps a watch whose transfer is done with it. False when it cannot be
    // kept (a copy of the socket, a wait still queued, a socket closed or
    // reopened since): the caller lets it go.
    bool keep(const std::shared_ptr<HTTPSocketWatch>& watch);

private:
    class LoopService;
    struct Socket {
        std::uint64_t generation = 0;
        std::shared_ptr<HTTPSocketWatch> kept;
    };

    HTTPKeptSockets() = default;
    void opened(curl_socket_t socket);
    void closing(curl_socket_t socket);
    void forgetLoop(const boost::asio::execution_context& loop);
    static void letGo(Socket& entry);
    static boost::asio::execution_context& loopOf(HTTPSocketWatch& watch);

    std::mutex lock_;
    std::unordered_map<curl_socket_t, Socket> sockets_;
    std::uint64_t lastGeneration_ = 0;
};

}  // namespace velto
