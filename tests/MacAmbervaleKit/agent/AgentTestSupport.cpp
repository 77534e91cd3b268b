#include "AgentTestSupport.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/device/input/AmbervaleInputService.hpp"
#include "MacAmbervaleKit/media/AmbervaleMediaService.hpp"
#include "MacAmbervaleKit/runtime/RuntimeAgentServer.hpp"
#include "support/TestSupport.hpp"

namespace velto::test {
namespace {

int connectTo(std::uint16_t port, const char* source = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    if (source) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            throw std::runtime_error(std::string("cannot connect from ") + source);
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

LoopbackClient::LoopbackClient(std::uint16_t port, const char* source) : fd_(connectTo(port, source)) {
    if (fd_ < 0) throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
    timeval timeout{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

LoopbackClient::~LoopbackClient() {
    if (fd_ >= 0) ::close(fd_);
}

void LoopbackClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("send failed");
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void LoopbackClient::sendRequest(const Json& request) { send(framed(request.dump())); }

std::string LoopbackClient::readExactly(std::size_t count) {
    std::string out;
    out.reserve(count);
    char chunk[65536];
    while (out.size() < count) {
        const ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, count - out.size()), 0);
        if (got == 0) throw std::runtime_error("connection closed inside a frame");
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("recv failed or timed out");
        }
        out.append(chunk, static_cast<std::size_t>(got));
    }
    return out;
}

Json LoopbackClient::readReply() {
    const std::string header = readExactly(4);
    const auto* bytes = reinterpret_cast<const unsigned char*>(header.data());
    const std::size_t length = (std::size_t{bytes[0]} << 24) | (std::size_t{bytes[1]} << 16) |
                               (std::size_t{bytes[2]} << 8) | std::size_t{bytes[3]};
    const std::string body = readExactly(length);
    if (!isValidUTF8(body)) throw std::runtime_error("reply is not valid UTF-8");
    return Json::parse(body);
}

std::string LoopbackClient::readUntilClosed() {
    std::string out;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got == 0) return out;
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == ECONNRESET) return out;
            throw std::runtime_error("recv failed or timed out");
        }
        out.append(chunk, static_cast<std::size_t>(got));
    }
}

bool LoopbackClient::hasPendingBytes() {
    int available = 0;
    ::ioctl(fd_, FIONREAD, &available);
    return available > 0;
}

void LoopbackClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

std::string framed(std::string_view payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::string out{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                    static_cast<char>(length)};
    out.append(payload);
    return out;
}

Json makeRequest(const std::string& method, const std::string& id, const Json& params, const Json& pin) {
    Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) request["params"] = params;
    if (!pin.is_null()) request["pin"] = pin;
    return request;
}

TakenPort::TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("could not hold a port");
    }
    port_ = ntohs(address.sin_port);
}

TakenPort::~TakenPort() { ::close(fd_); }

int listeningSocketFor(std::uint16_t port) {
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    int found = -1;
    while (dirent* entry = ::readdir(folder)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == ::dirfd(folder)) continue;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
        sockaddr_storage address{};
        socklen_t addressSize = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressSize) != 0) continue;
        if (address.ss_family != AF_INET) continue;
        if (ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port) == port) {
            found = fd;
            break;
        }
    }
    ::closedir(folder);
    return found;
}

bool connectionRefused(std::uint16_t port) {
    const int fd = connectTo(port);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == ECONNREFUSED;
}

std::string flushedLog() {
    AmbervaleFileLogger::logLineSync("flush", "test");
    return readFile(AmbervaleFileLogger::logFileURL());
}

void listenOnLoopback(AmbervaleAgentServer& server, const std::string& pin) {
    server.listenHost = "127.0.0.1";
    server.setVerifyPairingPIN([pin](const std::string& candidate) { return candidate == pin; });
}

std::shared_ptr<AmbervaleMediaService> handHostListeners(AmbervaleAgentServer& server, MainActor& actor) {
    const auto hid = RuntimeAgentServer::hostSimulatorHID();
    auto media = std::make_shared<AmbervaleMediaService>(actor, hid);
    server.setMediaService(media);
    server.setInputService(std::make_shared<AmbervaleInputService>(actor, hid));
    return media;
}

void listenOnLoopback(RuntimeAgentServer& host, const std::string& pin) {
    listenOnLoopback(host.server(), pin);
    host.media().listenHost = "127.0.0.1";
    host.input().listenHost = "127.0.0.1";
    host.setMediaPort(0);
    host.setMediaHTTPPort(0);
    host.setInputPort(0);
}

}  // namespace velto::test
