#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <random>
#include <string>
#include <thread>

namespace velto::test {

// A TCP echo server on 127.0.0.1 at a port the system picks, on its own thread.
class EchoServer {
public:
    EchoServer();
    ~EchoServer();
    std::uint16_t port() const { return port_; }

private:
    void accept();
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
std::uint16_t closedPort();

inline std::string randomBytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(engine() & 0xff);
    return out;
}

}  // namespace velto::test
