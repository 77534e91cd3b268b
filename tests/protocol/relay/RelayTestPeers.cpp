#include "RelayTestPeers.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <memory>

namespace velto::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct EchoSession : std::enable_shared_from_this<EchoSession> {
    explicit EchoSession(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::array<char, 65536> buffer{};

    void read() {
        socket.async_read_some(asio::buffer(buffer), [self = shared_from_this()](boost::system::error_code ec,
                                                                                 std::size_t n) {
            if (ec) return;
            asio::async_write(self->socket, asio::buffer(self->buffer.data(), n),
                              [self](boost::system::error_code e, std::size_t) {
                                  if (!e) self->read();
                              });
        });
    }
};

}  // namespace

EchoServer::EchoServer() {
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
}

EchoServer::~EchoServer() {
    io_.stop();
    thread_.join();
}

void EchoServer::accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (ec) return;
        std::make_shared<EchoSession>(std::move(socket))->read();
        accept();
    });
}

std::uint16_t closedPort() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

}  // namespace velto::test
