#include "MacAmbervaleKit/ssh/forward/BoundedTCPConnect.hpp"
#include "platform/PollTimeout.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace velto {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family() const { return storage.ss_family; }
};

std::string errnoText(int error) { return std::system_category().message(error); }

// What the resolver thread hands back. Shared, because a caller that gave up
// waiting leaves the thread to finish on its own.
struct Resolution {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::vector<Address> addresses;
    std::string failure;
};

std::vector<Address> fromAddrinfo(const addrinfo* list) {
    std::vector<Address> addresses;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        addresses.push_back(address);
    }
    return addresses;
}

void resolveInto(const std::shared_ptr<Resolution>& resolution, const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    std::vector<Address> addresses;
    std::string failure;
    if (status != 0) {
        failure = status == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(status);
    } else {
        addresses = fromAddrinfo(list);
        if (addresses.empty()) failure = "no IPv4 or IPv6 address for " + host;
    }
    if (list != nullptr) ::freeaddrinfo(list);
    std::lock_guard guard(resolution->lock);
    resolution->addresses = std::move(addresses);
    resolution->failure = std::move(failure);
    resolution->done = true;
    resolution->finished.notify_all();
}

std::optional<Address> literal(const std::string& host, std::uint16_t port) {
    Address address;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        address.length = sizeof(sockaddr_in);
        return address;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        address.length = sizeof(sockaddr_in6);
        return address;
    }
    return std::nullopt;
}

// Addresses of the host, or the failure text; gives up at the deadline.
std::vector<Address> resolve(const std::string& host, std::uint16_t port, SteadyClock::time_point deadline,
                             std::string& failure) {
    if (auto address = literal(host, port)) return {*address};
    auto resolution = std::make_shared<Resolution>();
    try {
        std::thread([resolution, host, port] { resolveInto(resolution, host, port); }).detach();
    } catch (const std::system_error& error) {
        failure = std::string("name resolution could not start: ") + error.what();
        return {};
    }
    std::unique_lock guard(resolution->lock);
    if (!resolution->finished.wait_until(guard, deadline, [&] { return resolution->done; })) {
        failure = "name resolution timed out";
        return {};
    }
    failure = resolution->failure;
    return resolution->addresses;
}

// The resolver's order, with the two families taking turns, the family of
// the first answer first.
std::vector<Address> interleaved(const std::vector<Address>& addresses) {
    if (addresses.empty()) return {};
    const int first = addresses.front().family();
    std::vector<Address> preferred, other, result;
    for (const auto& address : addresses) (address.family() == first ? preferred : other).push_back(address);
    for (std::size_t i = 0; i < std::max(preferred.size(), other.size()); ++i) {
        if (i < preferred.size()) result.push_back(preferred[i]);
        if (i < other.size()) result.push_back(other[i]);
    }
    return result;
}

void enableSocketOption(int fd, int level, int name) {
    int one = 1;
    ::setsockopt(fd, level, name, &one, sizeof one);
}

// Starts a non-blocking connect; the socket is empty when it failed at once
// (failure then says why), and `connected` is set when it succeeded at once.
UniqueFd startAttempt(const Address& address, const BoundedTCPConnect::BeforeConnect& beforeConnect, bool& connected,
                      std::string& failure) {
    connected = false;
    UniqueFd socket(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!socket) {
        failure = errnoText(errno);
        return {};
    }
    enableSocketOption(socket.get(), SOL_SOCKET, SO_REUSEADDR);
    enableSocketOption(socket.get(), IPPROTO_TCP, TCP_NODELAY);
    if (beforeConnect) beforeConnect(socket.get());
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
        connected = true;
        return socket;
    }
    if (errno == EINPROGRESS || errno == EINTR) return socket;
    failure = errnoText(errno);
    return {};
}

TCPConnectOutcome failed(std::string failure) { return TCPConnectOutcome{UniqueFd(), std::move(failure)}; }

TCPConnectOutcome race(const std::vector<Address>& addresses, SteadyClock::time_point deadline,
                       const BoundedTCPConnect::BeforeConnect& beforeConnect) {
    std::vector<UniqueFd> attempts;
    std::size_t next = 0;
    auto nextStart = SteadyClock::now();
    std::string lastFailure = "no address to connect to";
    while (true) {
        const auto now = SteadyClock::now();
        if (now >= deadline) return failed(errnoText(ETIMEDOUT));
        if (next < addresses.size() && (attempts.empty() || now >= nextStart)) {
            bool connected = false;
            UniqueFd socket = startAttempt(addresses[next++], beforeConnect, connected, lastFailure);
            if (connected) return TCPConnectOutcome{std::move(socket), {}};
            if (socket) {
                attempts.push_back(std::move(socket));
                nextStart = SteadyClock::now() + BoundedTCPConnect::kAttemptDelay;
            }
            continue;
        }
        if (attempts.empty()) return failed(lastFailure);

        std::vector<pollfd> fds;
        for (const auto& attempt : attempts) fds.push_back(pollfd{attempt.get(), POLLOUT, 0});
        auto wakeAt = next < addresses.size() ? std::min(deadline, nextStart) : deadline;
        const int ready = ::poll(fds.data(), fds.size(), pollMillisecondsUntil(wakeAt));
        if (ready < 0 && errno != EINTR) return failed(errnoText(errno));
        if (ready <= 0) continue;
        for (std::size_t i = fds.size(); i-- > 0;) {
            if (fds[i].revents == 0) continue;
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            if (error == 0) return TCPConnectOutcome{std::move(attempts[i]), {}};
            lastFailure = errnoText(error);
            attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(i));
            // A refusal is an answer: the next address need not wait its turn.
            nextStart = SteadyClock::now();
        }
    }
}

}  // namespace

TCPConnectOutcome BoundedTCPConnect::connect(const std::string& host, std::uint16_t port,
                                             std::chrono::milliseconds timeout, const BeforeConnect& beforeConnect) {
    const auto deadline = SteadyClock::now() + timeout;
    std::string failure;
    std::vector<Address> addresses = resolve(host, port, deadline, failure);
    if (addresses.empty()) return failed(failure.empty() ? "no address for " + host : failure);
    return race(interleaved(addresses), deadline, beforeConnect);
}

}  // namespace velto
