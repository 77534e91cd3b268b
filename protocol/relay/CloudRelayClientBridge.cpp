#include "protocol/relay/CloudRelayClientBridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <deque>

#include "protocol/cloud/CloudAPIError.hpp"
#include "protocol/relay/RelaySockets.hpp"
#include "protocol/http/HTTPURL.hpp"
#include "protocol/relay/RelayURL.hpp"

namespace velto {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

// One accepted local connection and its WebSocket to the relay.
struct CloudRelayClientBridge::Pipe {
    explicit Pipe(Tcp::socket accepted) : tcp(std::move(accepted)) {}

    Tcp::socket tcp;
    std::shared_ptr<RelayWebSocket> ws;
    bool open = false;
    bool cancelled = false;
    bool reading = false;
    bool waitingForWebSocket = false;
    bool writing = false;
    bool webSocketPaused = false;
    // Torn down by the relay side: what the relay sent still reaches the client.
    bool draining = false;
    std::deque<std::string> writes;
    std::size_t pendingBytes = 0;
    std::array<char, maxReadSize> buffer{};

    void closeTCP() {
        boost::system::error_code ignored;
        tcp.close(ignored);
        writes.clear();
        pendingBytes = 0;
    }
};

namespace {

std::string trimmedRelayBase(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

std::string_view CloudRelayClientBridge::rawValue(Channel channel) {
    switch (channel) {
        case Channel::ssh: return "ssh";
        case Channel::agent: return "agent";
        case Channel::media: return "media";
    }
    return "ssh";
}

CloudRelayClientBridge::CloudRelayClientBridge(asio::any_io_executor executor, std::string_view wsBase,
                                               std::string sessionId, std::string accessToken, RelayTLSOptions tls)
    : strand_(asio::make_strand(std::move(executor))),
      sessionId_(std::move(sessionId)),
      wsBase_(trimmedRelayBase(wsBase)),
      accessToken_(std::move(accessToken)),
      tls_(std::move(tls)) {}

// Whatever is still open is closed on the strand, where its handlers run.
CloudRelayClientBridge::~CloudRelayClientBridge() {
    asio::post(strand_, [pipes = std::move(activeSockets_), listeners = std::move(listeners_)]() mutable {
        endAll(std::move(pipes), std::move(listeners));
    });
}

void CloudRelayClientBridge::endAll(Pipes pipes, Listeners listeners) {
    for (auto& [key, pipe] : pipes) {
        pipe->cancelled = true;
        pipe->closeTCP();
        pipe->ws->cancel();
    }
    for (auto& listener : listeners) {
        boost::system::error_code ignored;
        listener->close(ignored);
    }
}

std::shared_ptr<CloudRelayClientBridge> CloudRelayClientBridge::start(asio::any_io_executor executor,
                                                                      std::string_view wsBase, std::string sessionId,
                                                                      std::string accessToken, RelayTLSOptions tls) {
    auto bridge = std::make_shared<CloudRelayClientBridge>(std::move(executor), wsBase, std::move(sessionId),
                                                           std::move(accessToken), std::move(tls));
    bridge->openListeners();
    return bridge;
}

void CloudRelayClientBridge::openListeners() {
    try {
        std::uint16_t ssh = listen(Channel::ssh);
        std::uint16_t agent = listen(Channel::agent);
        std::uint16_t media = listen(Channel::media);
        sshPort_ = ssh;
        agentPort_ = agent;
        mediaPort_ = media;
    } catch (...) {
        endAll({}, std::move(listeners_));
        listeners_.clear();
        throw;
    }
    asio::post(strand_, [self = shared_from_this()] {
        self->acceptNext(0, Channel::ssh);
        self->acceptNext(1, Channel::agent);
        self->acceptNext(2, Channel::media);
    });
}

// Loopback only: the bridge's ports are for programs on this device.
std::uint16_t CloudRelayClientBridge::listen(Channel channel) {
    auto listener = std::make_unique<Tcp::acceptor>(strand_);
    boost::system::error_code ec;
    listener->open(Tcp::v4(), ec);
    if (!ec) setCloseOnExec(listener->native_handle());
    if (!ec) listener->set_option(Tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener->bind(Tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw CloudAPIError::network(ec.message());
    auto port = listener->local_endpoint(ec).port();
    if (ec || port == 0) {
        throw CloudAPIError::network("cloud WSS bridge missing port for " + std::string(rawValue(channel)));
    }
    listeners_.push_back(std::move(listener));
    return port;
}

void CloudRelayClientBridge::acceptNext(std::size_t index, Channel channel) {
    if (closed_ || index >= listeners_.size()) return;
    listeners_[index]->async_accept(
        strand_, [weak = weak_from_this(), index, channel](boost::system::error_code ec, Tcp::socket socket) {
            auto self = weak.lock();
            if (!self) return;
            if (ec && ec != asio::error::connection_aborted) return;  // listener closed or broken
            if (!ec) self->acceptConnection(std::move(socket), channel);
            self->acceptNext(index, channel);
        });
}

std::optional<std::string> CloudRelayClientBridge::relayURL(Channel channel) const {
    if (!RelayURL::parse(wsBase_)) return std::nullopt;
    std::string url = wsBase_;
    auto query = url.find('?');
    if (query == std::string::npos) {
        url += '?';
    } else if (query + 1 < url.size() && url.back() != '&') {
        url += '&';
    }
    url += "session_id=" + urlQueryValue(sessionId_);
    url += "&channel=" + std::string(rawValue(channel));
    url += "&access_token=" + urlQueryValue(accessToken_);
    if (!RelayURL::parse(url)) return std::nullopt;
    return url;
}

void CloudRelayClientBridge::acceptConnection(Tcp::socket socket, Channel channel) {
    setCloseOnExec(socket.native_handle());
    auto address = relayURL(channel);
    if (closed_ || !address) {
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    boost::system::error_code ignored;
    socket.set_option(Tcp::no_delay(true), ignored);
    auto pipe = std::make_shared<Pipe>(std::move(socket));
    std::weak_ptr<CloudRelayClientBridge> weakSelf = weak_from_this();
    std::weak_ptr<Pipe> weakPipe = pipe;
    auto bound = [weakSelf, weakPipe]() -> std::pair<std::shared_ptr<CloudRelayClientBridge>, PipePtr> {
        auto self = weakSelf.lock();
        auto found = weakPipe.lock();
        if (!self || !found || found->cancelled) return {};
        return {self, found};
    };
    RelayWebSocket::Events events;
    events.onOpen = [bound] {
        auto [self, found] = bound();
        if (!self) return;
        found->open = true;
        if (found->waitingForWebSocket) self->receiveFromTCP(found);
    };
    events.onMessage = [bound](std::string message) {
        auto [self, found] = bound();
        if (self) self->receivedFromWebSocket(found, std::move(message));
    };
    events.onDrained = [bound] {
        auto [self, found] = bound();
        if (self && found->waitingForWebSocket) self->receiveFromTCP(found);
    };
    events.onLost = [bound](std::string) {
        auto [self, found] = bound();
        if (self) self->tearDownPipe(found, true);
    };
    RelayWebSocket::Options options;
    options.tls = tls_;
    options.maxMessageSize = maxMessageSize;
    options.drainedBelow = maxBacklog;
    pipe->ws = RelayWebSocket::create(strand_, std::move(options), std::move(events));
    activeSockets_[pipe.get()] = pipe;
    pipe->ws->open(*RelayURL::parse(*address));
    receiveFromTCP(pipe);
}

// Bytes read before the WebSocket opens wait in its queue, in read order,
// and leave first once it opens.
void CloudRelayClientBridge::receiveFromTCP(const PipePtr& pipe) {
    if (pipe->cancelled || pipe->reading) return;
    std::size_t limit = pipe->open ? maxBacklog : maxPendingBeforeOpen;
    pipe->waitingForWebSocket = pipe->ws->queuedBytes() >= limit;
    if (pipe->waitingForWebSocket) return;
    pipe->reading = true;
    pipe->tcp.async_read_some(asio::buffer(pipe->buffer), [weak = weak_from_this(), pipe](
                                                              boost::system::error_code ec, std::size_t count) {
        pipe->reading = false;
        if (auto self = weak.lock()) self->onTCPRead(pipe, count, static_cast<bool>(ec));
    });
}

void CloudRelayClientBridge::onTCPRead(const PipePtr& pipe, std::size_t count, bool ended) {
    if (pipe->cancelled) return;
    if (count > 0) pipe->ws->send(std::string(pipe->buffer.data(), count));
    if (ended) {
        tearDownPipe(pipe, false);
        return;
    }
    receiveFromTCP(pipe);
}

void CloudRelayClientBridge::receivedFromWebSocket(const PipePtr& pipe, std::string message) {
    pipe->open = true;
    if (message.empty()) return;
    pipe->pendingBytes += message.size();
    pipe->writes.push_back(std::move(message));
    if (!pipe->webSocketPaused && pipe->pendingBytes >= maxBacklog) {
        pipe->webSocketPaused = true;
        pipe->ws->setReadPaused(true);
    }
    writeTCP(pipe);
}

void CloudRelayClientBridge::writeTCP(const PipePtr& pipe) {
    if (pipe->writing || pipe->writes.empty()) return;
    pipe->writing = true;
    asio::async_write(pipe->tcp, asio::buffer(pipe->writes.front()),
                      [weak = weak_from_this(), pipe](boost::system::error_code ec, std::size_t) {
                          pipe->writing = false;
                          if (auto self = weak.lock()) self->onTCPWritten(pipe, static_cast<bool>(ec));
                      });
}

void CloudRelayClientBridge::onTCPWritten(const PipePtr& pipe, bool failed) {
    if (failed) {
        tearDownPipe(pipe, false);
        pipe->closeTCP();
        return;
    }
    if (pipe->writes.empty()) return;  // closed meanwhile
    pipe->pendingBytes -= pipe->writes.front().size();
    pipe->writes.pop_front();
    if (pipe->webSocketPaused && pipe->pendingBytes < maxBacklog && !pipe->cancelled) {
        pipe->webSocketPaused = false;
        pipe->ws->setReadPaused(false);
    }
    if (pipe->writes.empty() && pipe->draining) {
        pipe->closeTCP();
        return;
    }
    writeTCP(pipe);
}

// A pipe goes once. The WebSocket still sends what the client wrote before
// the end; when the relay side ended, what it sent still reaches the client.
void CloudRelayClientBridge::tearDownPipe(const PipePtr& pipe, bool flushToClient) {
    if (activeSockets_.erase(pipe.get()) == 0) return;
    pipe->cancelled = true;
    pipe->ws->cancel();
    if (flushToClient && !pipe->writes.empty()) {
        pipe->draining = true;
        boost::system::error_code ignored;
        pipe->tcp.shutdown(Tcp::socket::shutdown_receive, ignored);
        return;
    }
    pipe->closeTCP();
}

void CloudRelayClientBridge::close() {
    asio::post(strand_, [self = shared_from_this()] { self->closeNow(); });
}

// Coroutines here are plain functions with parameters, never capturing
// lambdas: g++ 12 mishandles the captures of a lambda coroutine.
asio::awaitable<void> CloudRelayClientBridge::closeOnStrand(std::shared_ptr<CloudRelayClientBridge> self) {
    self->closeNow();
    co_return;
}

asio::awaitable<void> CloudRelayClientBridge::closeAndWait() {
    co_await asio::co_spawn(strand_, closeOnStrand(shared_from_this()), asio::use_awaitable);
}

void CloudRelayClientBridge::closeNow() {
    closed_ = true;
    endAll(std::move(activeSockets_), std::move(listeners_));
    activeSockets_.clear();
    listeners_.clear();
}

// --- probeTCP --------------------------------------------------------------

namespace {

// Resolution, connection and the time-out all run on one strand, so
// whichever ends first decides and the other only finds it done.
asio::awaitable<bool> probeOnStrand(std::string host, int port, double timeoutSeconds) {
    auto executor = co_await asio::this_coro::executor;
    auto resolver = std::make_shared<Tcp::resolver>(executor);
    auto socket = std::make_shared<Tcp::socket>(executor);
    auto timer = std::make_shared<asio::steady_timer>(executor);
    auto timedOut = std::make_shared<bool>(false);
    timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(0.0, timeoutSeconds))));
    timer->async_wait([resolver, socket, timedOut](boost::system::error_code ec) {
        if (ec) return;
        *timedOut = true;
        resolver->cancel();
        boost::system::error_code ignored;
        socket->close(ignored);
    });
    boost::system::error_code ec;
    auto endpoints =
        co_await resolver->async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || *timedOut) {
        timer->cancel();
        co_return false;
    }
    co_await asio::async_connect(*socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    timer->cancel();
    boost::system::error_code ignored;
    socket->close(ignored);
    co_return !ec && !*timedOut;
}

}  // namespace

asio::awaitable<bool> CloudRelayClientBridge::probeTCP(std::string host, int port, double timeoutSeconds) {
    // A budget of zero time is spent before any connect could answer.
    if (port < 1 || port > 65535 || host.empty() || !(timeoutSeconds > 0)) co_return false;
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, probeOnStrand(std::move(host), port, timeoutSeconds),
                                      asio::use_awaitable);
}

}  // namespace velto
