#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/LogCapture.hpp"
#include "platform/UniqueFd.hpp"
#include "support/TestSupport.hpp"

namespace velto::test::forward {

using LogCapture = LogCapture;

inline std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

inline void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

inline std::pair<UniqueFd, UniqueFd> socketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

inline std::uint16_t localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A listening socket on 127.0.0.1 with a port the system chose.
inline UniqueFd listenLoopback(int backlog = 16) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto address = loopback(0);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), backlog) != 0) {
        throw std::runtime_error("listen");
    }
    return fd;
}

// A port on 127.0.0.1 that nothing listens on for as long as the returned
// socket lives (bound, never listening).
inline std::pair<UniqueFd, std::uint16_t> closedPort() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto address = loopback(0);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("bind");
    }
    const auto port = localPort(fd.get());
    return {std::move(fd), port};
}

// A port on 127.0.0.1 that takes no further handshake for as long as the
// value lives: its listener's accept queue is full, so new attempts go
// unanswered, as they would to an unreachable host.
struct UnansweredTarget {
    UniqueFd listener;
    std::vector<UniqueFd> fillers;
    std::uint16_t port = 0;
};

inline UnansweredTarget unansweredTarget() {
    UnansweredTarget target{listenLoopback(0), {}, 0};
    target.port = localPort(target.listener.get());
    for (int i = 0; i < 2; ++i) {
        target.fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        auto address = loopback(target.port);
        ::connect(target.fillers.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    return target;
}

// Blocking connect to 127.0.0.1:port; an empty descriptor when refused.
inline UniqueFd connectLoopback(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto address = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

// A connected TCP pair on loopback: {client side, accepted side}.
inline std::pair<UniqueFd, UniqueFd> tcpPair() {
    UniqueFd listener = listenLoopback();
    UniqueFd client = connectLoopback(localPort(listener.get()));
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client || !accepted) throw std::runtime_error("tcp pair");
    return {std::move(client), std::move(accepted)};
}

// Everything readable now without blocking, and whether end of input was seen.
inline std::string readAvailable(int fd, bool* eof = nullptr) {
    std::string out;
    char buffer[65536];
    while (true) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            out.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0 && eof != nullptr) *eof = true;
        return out;
    }
}

// Writes without blocking until the socket takes no more; answers how much.
inline std::size_t fillSocket(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

}  // namespace velto::test::forward
