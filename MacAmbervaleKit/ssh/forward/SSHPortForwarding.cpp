#define WITH_SERVER
#include "MacAmbervaleKit/ssh/forward/SSHPortForwarding.hpp"

#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/ssh/SSHLibrary.hpp"
#include "MacAmbervaleKit/ssh/forward/SSHForwardChannel.hpp"
#include "MacAmbervaleKit/ssh/forward/TCPChannelRelay.hpp"

namespace velto {
namespace {

// Ports travel as unsigned 32-bit numbers; libssh hands them over as int.
long long wirePort(int port) { return static_cast<long long>(static_cast<std::uint32_t>(port)); }

std::string textOrEmpty(const char* value) { return value != nullptr ? value : ""; }

struct Endpoint {
    std::string address;
    int port = 0;
};

std::optional<Endpoint> endpointOf(const sockaddr_storage& storage) {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
        if (::inet_ntop(AF_INET, &v4.sin_addr, buffer, sizeof buffer) == nullptr) return std::nullopt;
        return Endpoint{buffer, ntohs(v4.sin_port)};
    }
    if (storage.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
        if (::inet_ntop(AF_INET6, &v6.sin6_addr, buffer, sizeof buffer) == nullptr) return std::nullopt;
        return Endpoint{buffer, ntohs(v6.sin6_port)};
    }
    return std::nullopt;
}

}  // namespace

// Member order matters: the channel goes first and takes its callbacks, which
// point at the relay, with it.
struct SSHPortForwarding::Pair {
    // Outlive the relay's socket: its connection is never the owner's.
    std::vector<std::shared_ptr<void>> notes;
    std::unique_ptr<TCPChannelRelay> relay;
    std::unique_ptr<SSHForwardChannel> channel;
};

// A connection accepted on a listener, waiting for the client to confirm its
// forwarded-tcpip channel. Its socket is not read before that.
struct SSHPortForwarding::PendingOpen {
    UniqueFd socket;
    std::unique_ptr<SSHForwardChannel> channel;
    std::uint16_t port = 0;
    std::string requestedHost;
    Endpoint origin;
    bool done = false;
};

SSHPortForwarding::SSHPortForwarding(ssh_session_struct* session, Services services)
    : session_(session),
      services_(std::move(services)),
      owner_(AmbervaleRemotePortForwardDelegate::newOwner()),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SSHPortForwarding::~SSHPortForwarding() {
    adoptNewPairs();
    for (auto& pair : pairs_) pair->relay->abort();
    pairs_.clear();
    pendingOpens_.clear();
    if (services_.remoteForward) services_.remoteForward->stopAll(owner_);
}

bool SSHPortForwarding::handleMessage(ssh_message_struct* message, const std::optional<std::string>& user) {
    ++activity_;
    try {
        const int type = libssh().ssh_message_type(message);
        const int subtype = libssh().ssh_message_subtype(message);
        if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_DIRECT_TCPIP && services_.directTCPIP) {
            return openDirectTCPIP(message, user);
        }
        if (type == SSH_REQUEST_GLOBAL && subtype == SSH_GLOBAL_REQUEST_TCPIP_FORWARD && services_.remoteForward) {
            return startRemoteForward(message);
        }
        if (type == SSH_REQUEST_GLOBAL && subtype == SSH_GLOBAL_REQUEST_CANCEL_TCPIP_FORWARD &&
            services_.remoteForward) {
            return cancelRemoteForward(message);
        }
    } catch (const std::exception& error) {
        AmbervaleFileLogger::logLine(std::string("port forwarding request failed: ") + error.what(), "ssh");
    }
    return false;
}

// The target is reached before the channel is confirmed, so a client learns
// of an unreachable target from the open failure itself. The connect is
// bounded, and while it runs this connection waits.
bool SSHPortForwarding::openDirectTCPIP(ssh_message_struct* message, const std::optional<std::string>& user) {
    AmbervaleDirectTCPIPDelegate::Request request{
        textOrEmpty(libssh().ssh_message_channel_request_open_destination(message)),
        wirePort(libssh().ssh_message_channel_request_open_destination_port(message)), user};
    std::vector<std::shared_ptr<void>> notes;
    const auto teammate = user && services_.isolation ? services_.isolation->teamUserID(*user) : std::nullopt;
    BoundedTCPConnect::BeforeConnect note;
    if (teammate && services_.proofs) {
        note = [&](int fd) {
            notes.push_back(services_.proofs->noteLocalSocket(fd, PeerProofs::teammatePeer(*teammate)));
        };
    }
    TCPConnectOutcome outcome = services_.directTCPIP->connectTarget(request, note);
    if (!outcome.connected()) return false;
    ssh_channel channel = libssh().ssh_message_channel_request_open_reply_accept(message);
    if (channel == nullptr) {
        services_.directTCPIP->reportFailure(request, libssh().ssh_get_error(session_));
        return false;
    }
    auto pair = std::make_unique<Pair>();
    pair->notes = std::move(notes);
    pair->channel = std::make_unique<SSHForwardChannel>(session_, channel, &activity_);
    pair->relay = std::make_unique<TCPChannelRelay>(std::move(outcome.socket), *pair->channel,
                                                    ExtendedDataPolicy::closeChannel);
    pair->channel->attach(*pair->relay);
    newPairs_.push_back(std::move(pair));
    services_.directTCPIP->reportConnected(request);
    return true;
}

bool SSHPortForwarding::startRemoteForward(ssh_message_struct* message) {
    listenersChanged_ = true;
    const auto bound = services_.remoteForward->startListening(
        textOrEmpty(libssh().ssh_message_global_request_address(message)), wirePort(libssh().ssh_message_global_request_port(message)),
        owner_);
    if (!bound) return false;
    // The reply carries the port only when the client left the choice to us.
    libssh().ssh_message_global_request_reply_success(message, *bound);
    return true;
}

bool SSHPortForwarding::cancelRemoteForward(ssh_message_struct* message) {
    listenersChanged_ = true;
    const auto outcome = services_.remoteForward->stopListening(
        textOrEmpty(libssh().ssh_message_global_request_address(message)), wirePort(libssh().ssh_message_global_request_port(message)),
        owner_);
    if (outcome == AmbervaleRemotePortForwardDelegate::StopOutcome::notOwner) return false;
    libssh().ssh_message_global_request_reply_success(message, 0);
    return true;
}

void SSHPortForwarding::appendPollDescriptors(std::vector<pollfd>& fds) {
    adoptNewPairs();
    if (activity_ != activityAtPump_ && wakeFd_) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(wakeFd_.get(), &one, sizeof one);
    }
    wakePollIndex_ = fds.size();
    fds.push_back(pollfd{wakeFd_.get(), POLLIN, 0});

    if (listenersChanged_ && services_.remoteForward) listeners_ = services_.remoteForward->listeners(owner_);
    listenersChanged_ = false;
    polledListeners_ = listeners_;
    listenerPollStart_ = fds.size();
    for (const auto& listener : polledListeners_) fds.push_back(pollfd{listener.socket, POLLIN, 0});
    listenerReady_.clear();

    for (auto& pair : pairs_) pair->relay->appendPollDescriptors(fds);
}

void SSHPortForwarding::handleEvents(const std::vector<pollfd>& fds) {
    if (wakePollIndex_ < fds.size() && fds[wakePollIndex_].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto ignored = ::read(wakeFd_.get(), &count, sizeof count);
    }
    wakePollIndex_ = static_cast<std::size_t>(-1);
    listenerReady_.assign(polledListeners_.size(), false);
    for (std::size_t i = 0; i < polledListeners_.size() && listenerPollStart_ + i < fds.size(); ++i) {
        listenerReady_[i] = fds[listenerPollStart_ + i].revents != 0;
    }
    for (auto& pair : pairs_) pair->relay->handleEvents(fds);
}

void SSHPortForwarding::pump() {
    activityAtPump_ = activity_;
    adoptNewPairs();
    acceptOnListeners();
    advancePendingOpens();
    // By index: libssh calls inside a relay's pump may add pairs, which wait
    // in newPairs_ until the next round.
    for (std::size_t i = 0; i < pairs_.size(); ++i) pairs_[i]->relay->pump();
    retireFinishedPairs();
}

// A listener that was cancelled after the poll may have handed its number to
// a new descriptor; only listeners still registered as polled are used.
void SSHPortForwarding::acceptOnListeners() {
    if (listenerReady_.empty() || !services_.remoteForward) return;
    if (listenersChanged_) {
        listeners_ = services_.remoteForward->listeners(owner_);
        listenersChanged_ = false;
    }
    const auto& current = listeners_;
    for (std::size_t i = 0; i < listenerReady_.size(); ++i) {
        if (!listenerReady_[i]) continue;
        const auto& polled = polledListeners_[i];
        const bool stillOpen = std::any_of(current.begin(), current.end(), [&](const auto& listener) {
            return listener.socket == polled.socket && listener.port == polled.port;
        });
        if (stillOpen) acceptOn(polled);
    }
    listenerReady_.clear();
}

void SSHPortForwarding::acceptOn(const AmbervaleRemotePortForwardDelegate::Listener& listener) {
    for (int accepted = 0; accepted < kAcceptsPerPump; ++accepted) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        UniqueFd socket(::accept4(listener.socket, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                                  SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!socket) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        sockaddr_storage local{};
        socklen_t localLength = sizeof local;
        const auto origin = endpointOf(peer);
        const auto bound = ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &localLength) == 0
                               ? endpointOf(local)
                               : std::nullopt;
        // Without both ends there is nothing to tell the client: the
        // connection is closed unannounced.
        if (!origin || !bound || bound->port == 0) continue;
        int one = 1;
        ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ssh_channel channel = libssh().ssh_channel_new(session_);
        if (channel == nullptr) continue;
        auto open = std::make_unique<PendingOpen>();
        open->socket = std::move(socket);
        open->channel = std::make_unique<SSHForwardChannel>(session_, channel, &activity_);
        open->port = static_cast<std::uint16_t>(bound->port);
        open->requestedHost = listener.requestedHost;
        open->origin = *origin;
        pendingOpens_.push_back(std::move(open));
    }
}

// Opening never blocks: libssh answers SSH_AGAIN until the client has
// confirmed or refused. A refusal, or a connection that is gone, closes the
// accepted socket without a byte read from it.
void SSHPortForwarding::advancePendingOpens() {
    for (std::size_t i = 0; i < pendingOpens_.size(); ++i) {
        auto& open = *pendingOpens_[i];
        const int status = libssh().ssh_channel_open_reverse_forward(open.channel->handle(), open.requestedHost.c_str(),
                                                            open.port, open.origin.address.c_str(),
                                                            open.origin.port);
        if (status == SSH_AGAIN) continue;
        open.done = true;
        if (status != SSH_OK) continue;
        auto pair = std::make_unique<Pair>();
        pair->channel = std::move(open.channel);
        pair->relay =
            std::make_unique<TCPChannelRelay>(std::move(open.socket), *pair->channel, ExtendedDataPolicy::drop);
        pair->channel->attach(*pair->relay);
        newPairs_.push_back(std::move(pair));
    }
    pendingOpens_.erase(std::remove_if(pendingOpens_.begin(), pendingOpens_.end(),
                                       [](const auto& open) { return open->done; }),
                        pendingOpens_.end());
}

void SSHPortForwarding::adoptNewPairs() {
    for (auto& pair : newPairs_) pairs_.push_back(std::move(pair));
    newPairs_.clear();
}

void SSHPortForwarding::retireFinishedPairs() {
    pairs_.erase(std::remove_if(pairs_.begin(), pairs_.end(), [](const auto& pair) { return pair->relay->finished(); }),
                 pairs_.end());
}

}  // namespace velto
