#include "MacAmbervaleKit/ssh/forward/AmbervaleRemotePortForwardDelegate.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/core/LogLineText.hpp"

namespace velto {
namespace {

bool isLoopbackName(const std::string& host) {
    return host.empty() || host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// A listening socket on 127.0.0.1:port, or the reason there is none.
UniqueFd bindLoopback(std::uint16_t port, std::string& failure) {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) {
        failure = std::system_category().message(errno);
        return {};
    }
    int one = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.get(), SOMAXCONN) != 0) {
        failure = std::system_category().message(errno);
        return {};
    }
    return socket;
}

std::optional<std::uint16_t> boundLocalPort(int socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET) {
        return std::nullopt;
    }
    const std::uint16_t port = ntohs(address.sin_port);
    if (port == 0) return std::nullopt;
    return port;
}

}  // namespace

AmbervaleRemotePortForwardDelegate::OwnerID AmbervaleRemotePortForwardDelegate::newOwner() {
    static std::atomic<OwnerID> next{1};
    return next.fetch_add(1);
}

std::string AmbervaleRemotePortForwardDelegate::key(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

std::optional<std::uint16_t> AmbervaleRemotePortForwardDelegate::startListening(const std::string& host,
                                                                                 long long port, OwnerID owner) {
    if (!isLoopbackName(host)) {
        logSSH("remote forward reject host=" + LogLineText::clientText(host) + " (loopback only)");
        return std::nullopt;
    }
    // Only the owner's own thread adds listeners for it, so the count cannot
    // change between this check and the store below.
    if (listenerCount(owner) >= kMaxListenersPerConnection) {
        logSSH("remote forward reject port=" + std::to_string(port) + " (at most " +
                std::to_string(kMaxListenersPerConnection) + " listeners per connection)");
        return std::nullopt;
    }
    if (port > 65535) {
        logSSH("remote forward bind failed: port " + std::to_string(port) + " is out of range");
        return std::nullopt;
    }
    std::string failure;
    UniqueFd socket = bindLoopback(port < 1 ? 0 : static_cast<std::uint16_t>(port), failure);
    if (!socket) {
        logSSH("remote forward bind failed: " + failure);
        return std::nullopt;
    }
    const auto bound = boundLocalPort(socket.get());
    if (!bound) return std::nullopt;
    const std::string listenerKey = key(*bound);
    {
        std::lock_guard guard(lock_);
        servers_[listenerKey] = Entry{owner, std::move(socket), *bound, host};
    }
    logSSH("remote forward listen " + listenerKey);
    return bound;
}

AmbervaleRemotePortForwardDelegate::StopOutcome AmbervaleRemotePortForwardDelegate::stopListening(
    const std::string& host, long long port, OwnerID owner) {
    const std::string listenerKey = (isLoopbackName(host) ? std::string("127.0.0.1") : host) + ":" + std::to_string(port);
    UniqueFd closing;
    {
        std::lock_guard guard(lock_);
        auto found = servers_.find(listenerKey);
        if (found == servers_.end()) return StopOutcome::notOpen;
        if (found->second.owner != owner) {
            logSSH("remote forward stop refused " + listenerKey + " (another connection's listener)");
            return StopOutcome::notOwner;
        }
        closing = std::move(found->second.socket);
        servers_.erase(found);
    }
    logSSH("remote forward stop " + listenerKey);
    return StopOutcome::stopped;
}

void AmbervaleRemotePortForwardDelegate::stopAll(OwnerID owner) {
    std::vector<std::string> stopped;
    {
        std::lock_guard guard(lock_);
        for (auto entry = servers_.begin(); entry != servers_.end();) {
            if (entry->second.owner == owner) {
                stopped.push_back(entry->first);
                entry = servers_.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    for (const auto& listenerKey : stopped) logSSH("remote forward stop " + listenerKey + " (connection ended)");
}

std::vector<AmbervaleRemotePortForwardDelegate::Listener> AmbervaleRemotePortForwardDelegate::listeners(
    OwnerID owner) const {
    std::vector<Listener> result;
    std::lock_guard guard(lock_);
    for (const auto& [listenerKey, entry] : servers_) {
        if (entry.owner == owner) result.push_back(Listener{entry.socket.get(), entry.port, entry.requestedHost});
    }
    return result;
}

std::size_t AmbervaleRemotePortForwardDelegate::listenerCount(OwnerID owner) const {
    std::lock_guard guard(lock_);
    std::size_t count = 0;
    for (const auto& [listenerKey, entry] : servers_) count += entry.owner == owner ? 1 : 0;
    return count;
}

}  // namespace velto
