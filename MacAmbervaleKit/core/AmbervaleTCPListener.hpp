#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace velto {

// A TCP listener of the host's plain ports (agent, media, media HTTP, input),
// run on the io_context it is given. Every socket it makes is close-on-exec,
// so no child process inherits the listener or a client's connection, and
// every accepted socket gets the transport settings of the host's ports:
// keep-alive (idle 15 s, interval 5 s, 4 probes) and no-delay.
//
// Binding happens when the listener is made, so a port that is taken is an
// error at once. Once started, the listener reports "ready" (from a handler
// queued on its io_context, never from inside start) and, when accepting
// breaks for good, "failed" once; a cancelled listener reports nothing more.
class AmbervaleTCPListener : public std::enable_shared_from_this<AmbervaleTCPListener> {
public:
    struct Ready {};
    struct Failed {
        std::string description;
    };
    using State = std::variant<Ready, Failed>;
    using ConnectionHandler = std::function<void(boost::asio::ip::tcp::socket)>;
    using StateHandler = std::function<void(const State&)>;

    static constexpr int kKeepAliveIdleSeconds = 15;
    static constexpr int kKeepAliveIntervalSeconds = 5;
    static constexpr int kKeepAliveCount = 4;

    // Binds host:port (port 0: one the system picks) and listens. Throws an
    // Error of the given domain, with errno as code and the system's
    // description as message, when the address is invalid or taken.
    static std::shared_ptr<AmbervaleTCPListener> open(boost::asio::io_context& io, const std::string& host,
                                                      std::uint16_t port, const std::string& errorDomain);

    AmbervaleTCPListener(const AmbervaleTCPListener&) = delete;
    AmbervaleTCPListener& operator=(const AmbervaleTCPListener&) = delete;
    ~AmbervaleTCPListener();

    // Starts accepting; handlers run on the io_context.
    void start(ConnectionHandler onConnection, StateHandler onState = {});
    // Closes the listening socket; no handler is called afterwards.
    void cancel();

    // The port actually bound.
    std::uint16_t port() const { return port_; }
    bool isCancelled() const { return cancelled_; }

    // Use open(); public only for make_shared.
    explicit AmbervaleTCPListener(boost::asio::io_context& io);

private:
    void waitForClient();
    void acceptPending();
    void retryLater();
    void fail(const std::string& description);
    void handOver(int fd);

    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retryTimer_;
    ConnectionHandler onConnection_;
    StateHandler onState_;
    std::uint16_t port_ = 0;
    bool isV6_ = false;
    bool cancelled_ = false;
};

}  // namespace velto
