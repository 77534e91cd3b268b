#include "MacAmbervaleKit/ssh/SSHSessionOrigin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace velto {
namespace {

struct SocketEnd {
    std::string address;
    std::uint16_t port = 0;
};

std::optional<SocketEnd> socketEnd(const sockaddr_storage& storage) {
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
        if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
        return SocketEnd{text, ntohs(v4.sin_port)};
    }
    if (storage.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
        // A dual-stack listener sees an IPv4 client as ::ffff:a.b.c.d; the
        // client's own address is the IPv4 one.
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            if (::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text) == nullptr) return std::nullopt;
        } else if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) == nullptr) {
            return std::nullopt;
        }
        return SocketEnd{text, ntohs(v6.sin6_port)};
    }
    return std::nullopt;
}

template <class Read>
std::optional<SocketEnd> readEnd(int fd, Read read) {
    sockaddr_storage storage;
    std::memset(&storage, 0, sizeof storage);
    socklen_t length = sizeof storage;
    if (read(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
    return socketEnd(storage);
}

}  // namespace

std::optional<SSHSessionOrigin> SSHSessionOrigin::ofSocket(int fd) {
    if (fd < 0) return std::nullopt;
    auto client = readEnd(fd, ::getpeername);
    auto server = readEnd(fd, ::getsockname);
    if (!client || !server) return std::nullopt;
    return SSHSessionOrigin{client->address, client->port, server->address, server->port};
}

std::string SSHSessionOrigin::connectionValue() const {
    return clientAddress + " " + std::to_string(clientPort) + " " + serverAddress + " " + std::to_string(serverPort);
}

std::string SSHSessionOrigin::clientValue() const {
    return clientAddress + " " + std::to_string(clientPort) + " " + std::to_string(serverPort);
}

void SSHSessionOrigin::apply(std::map<std::string, std::string>& environment,
                             const std::optional<SSHSessionOrigin>& origin, const std::optional<std::string>& terminal) {
    environment.erase(kConnectionVariable);
    environment.erase(kClientVariable);
    environment.erase(kTerminalVariable);
    if (origin) {
        environment[kConnectionVariable] = origin->connectionValue();
        environment[kClientVariable] = origin->clientValue();
    }
    if (terminal && !terminal->empty()) environment[kTerminalVariable] = *terminal;
}

}  // namespace velto
