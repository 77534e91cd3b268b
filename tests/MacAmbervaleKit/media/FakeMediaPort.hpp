#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto::test {

// The media port as a subscriber of the HTTP bridge meets it: a blocking
// listener on 127.0.0.1 that accepts one viewer, reads its framed JSON
// messages and sends it frames. Waits give up after 30 s so a broken
// subscriber fails the test instead of hanging it.
class FakeMediaPort {
public:
    FakeMediaPort() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~FakeMediaPort() {
        if (viewer_ >= 0) ::close(viewer_);
        ::close(listener_);
    }
    FakeMediaPort(const FakeMediaPort&) = delete;
    FakeMediaPort& operator=(const FakeMediaPort&) = delete;

    std::uint16_t port() const { return port_; }

    bool acceptViewer() {
        if (!readable(listener_)) return false;
        viewer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return viewer_ >= 0;
    }

    // The next message the viewer sent, parsed; null when the viewer closed.
    Json readMessage() {
        const std::string header = readExactly(4);
        if (header.size() < 4) return nullptr;
        const auto* bytes = reinterpret_cast<const unsigned char*>(header.data());
        const std::size_t length = (std::size_t{bytes[0]} << 24) | (std::size_t{bytes[1]} << 16) |
                                   (std::size_t{bytes[2]} << 8) | bytes[3];
        return parseJSON(readExactly(length));
    }

    // Whether the viewer closed its connection (after reading what is left).
    bool viewerClosed() {
        char byte;
        for (;;) {
            if (!readable(viewer_)) return false;
            const auto got = ::recv(viewer_, &byte, 1, 0);
            if (got <= 0) return true;
        }
    }

    // Sends the bytes with one call, so the viewer finds them in one read.
    void send(const std::string& bytes) {
        EXPECT_EQ(::send(viewer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void closeViewer() {
        ::close(viewer_);
        viewer_ = -1;
    }

    static std::string framed(const std::string& payload) {
        const auto n = static_cast<std::uint32_t>(payload.size());
        std::string header{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)};
        return header + payload;
    }

private:
    static bool readable(int fd) {
        pollfd entry{fd, POLLIN, 0};
        return ::poll(&entry, 1, 30000) == 1;
    }
    std::string readExactly(std::size_t count) {
        std::string out;
        while (out.size() < count) {
            if (!readable(viewer_)) break;
            char buffer[4096];
            const auto got = ::recv(viewer_, buffer, std::min(sizeof buffer, count - out.size()), 0);
            if (got <= 0) break;
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    }

    int listener_ = -1;
    int viewer_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace velto::test
