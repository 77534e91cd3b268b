#include "protocol/relay/CloudRelayMacTunnel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <random>

#include "protocol/relay/RelaySockets.hpp"

namespace velto {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One relayed client connection: its local TCP connection and the relay
// bytes still to be written to it.
struct CloudRelayMacTunnel::Stream {
    Stream(asio::any_io_executor executor, std::uint32_t id, Channel channel)
        : id(id), channel(channel), socket(executor) {}

    std::uint32_t id;
    Channel channel;
    tcp::socket socket;
    bool connected = false;
    bool reading = false;
    bool writing = false;
    // The relay closed the stream while bytes were still on their way to the
    // local port: they are written out, then the connection is closed.
    bool draining = false;
    bool overfull = false;
    std::deque<std::string> writes;
    std::size_t pendingBytes = 0;
    std::array<char, RelayFrame::maxDataPayload> buffer{};
    // The local port the connection was bound to and announced with, told
    // again before the socket closes.
    std::optional<std::uint16_t> boundPort;
    LocalEndpointReport reportEndpoint;

    ~Stream() { unannounce(); }

    void cancel() {
        unannounce();
        boost::system::error_code ignored;
        socket.close(ignored);
        writes.clear();
        pendingBytes = 0;
    }

    void unannounce() {
        if (boundPort && reportEndpoint) reportEndpoint(*boundPort, false);
        boundPort.reset();
    }
};

namespace {

double randomUnit() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "relay address unavailable";
    }
}

}  // namespace

std::shared_ptr<CloudRelayMacTunnel> CloudRelayMacTunnel::create(asio::any_io_executor executor, Options options) {
    return std::shared_ptr<CloudRelayMacTunnel>(new CloudRelayMacTunnel(std::move(executor), std::move(options)));
}

CloudRelayMacTunnel::CloudRelayMacTunnel(asio::any_io_executor executor, Options options)
    : strand_(asio::make_strand(std::move(executor))), options_(std::move(options)), url_(options_.url) {
    if (!options_.jitter) options_.jitter = randomUnit;
}

// Whatever is still open is closed on the strand, where its handlers run.
CloudRelayMacTunnel::~CloudRelayMacTunnel() {
    for (auto* slot : {&keepAliveWork_, &handshakeWork_, &reconnectWork_, &idleWork_}) disarm(*slot);
    asio::post(strand_, [socket = std::move(socket_), streams = std::move(localConns_)]() mutable {
        if (socket) socket->cancel();
        for (auto& [id, stream] : streams) stream->cancel();
    });
}

CloudRelayMacTunnel::Duration CloudRelayMacTunnel::reconnectDelay(Duration base, double jitter) {
    double factor = 1.0 + reconnectJitter * (2.0 * std::clamp(jitter, 0.0, 1.0) - 1.0);
    return std::chrono::duration_cast<Duration>(base * factor);
}

void CloudRelayMacTunnel::start() {
    asio::post(strand_, [self = shared_from_this()] {
        if (self->running_) return;
        self->running_ = true;
        self->backoff_ = firstReconnectDelay;
        self->connect();
    });
}

void CloudRelayMacTunnel::stop() {
    asio::post(strand_, [self = shared_from_this()] { self->stopNow(); });
}

void CloudRelayMacTunnel::stopNow() {
    running_ = false;
    connected_ = false;
    for (auto* slot : {&keepAliveWork_, &handshakeWork_, &reconnectWork_, &idleWork_}) disarm(*slot);
    if (socket_) socket_->cancel();
    socket_.reset();
    ++attempt_;
    closeAllStreams();
    report(false, std::nullopt);
}

void CloudRelayMacTunnel::report(bool connected, std::optional<std::string> detail) {
    if (!options_.onStateChange) return;
    auto executor = options_.reportExecutor ? options_.reportExecutor : asio::any_io_executor(strand_);
    asio::post(executor, [callback = options_.onStateChange, connected, detail = std::move(detail)] {
        callback(connected, detail);
    });
}

// --- Connection ------------------------------------------------------------

void CloudRelayMacTunnel::connect() {
    for (auto* slot : {&keepAliveWork_, &handshakeWork_, &reconnectWork_, &idleWork_}) disarm(*slot);
    if (socket_) socket_->cancel();
    socket_.reset();
    ++attempt_;
    connected_ = false;
    if (options_.urlProvider) {
        try {
            url_ = options_.urlProvider();
        } catch (...) {
            report(false, describe(std::current_exception()));
            scheduleReconnect();
            return;
        }
    }
    auto url = RelayURL::parse(url_);
    if (!url) {
        report(false, "relay address is not a ws or wss address");
        scheduleReconnect();
        return;
    }

    const std::uint64_t attempt = attempt_;
    std::weak_ptr<CloudRelayMacTunnel> weak = weak_from_this();
    auto current = [weak, attempt]() -> std::shared_ptr<CloudRelayMacTunnel> {
        auto self = weak.lock();
        return self && self->attempt_ == attempt ? self : nullptr;
    };
    RelayWebSocket::Events events;
    events.onOpen = [current] {
        if (auto self = current(); self && self->running_) self->sendFrame(FrameType::hello, Channel::control, 0);
    };
    events.onMessage = [current](std::string message) {
        auto self = current();
        if (!self) return;
        self->lastReceive_ = self->options_.time.now();
        if (auto frame = RelayFrame::decode(message)) self->handleFrame(*frame);
    };
    events.onPong = [current] {
        if (auto self = current()) self->lastReceive_ = self->options_.time.now();
    };
    events.onDrained = [current] {
        if (auto self = current()) self->resumeLocalReads();
    };
    events.onLost = [current](std::string reason) {
        if (auto self = current()) self->connectionLost(reason);
    };
    RelayWebSocket::Options socketOptions;
    socketOptions.tls = options_.tls;
    socketOptions.maxMessageSize = RelayFrame::maxMessageSize;
    socketOptions.drainedBelow = maxRelayBacklog;
    socket_ = RelayWebSocket::create(strand_, std::move(socketOptions), std::move(events));
    socket_->open(*url);
    arm(handshakeWork_, handshakeDeadline, &CloudRelayMacTunnel::connectionLostByHandshake);
}

void CloudRelayMacTunnel::connectionLostByHandshake() {
    if (running_ && !connected_) connectionLost("relay handshake timeout");
}

void CloudRelayMacTunnel::handleFrame(const RelayFrame& frame) {
    switch (frame.type) {
        case FrameType::open:
            if (frame.channel != Channel::control) openLocal(frame.streamId, frame.channel);
            break;
        case FrameType::data:
            relayData(frame.streamId, frame.payload);
            break;
        case FrameType::close:
            relayClose(frame.streamId);
            break;
        case FrameType::helloAck:
            onHelloAck();
            break;
        case FrameType::hello:
        case FrameType::error:
            break;
    }
}

void CloudRelayMacTunnel::onHelloAck() {
    disarm(handshakeWork_);
    if (connected_) return;
    connected_ = true;
    backoff_ = firstReconnectDelay;
    lastReceive_ = options_.time.now();
    arm(keepAliveWork_, keepAlivePeriod, &CloudRelayMacTunnel::keepAlive);
    arm(idleWork_, idleTimeout, &CloudRelayMacTunnel::checkIdle);
    report(true, std::nullopt);
}

void CloudRelayMacTunnel::keepAlive() {
    if (!running_ || !socket_ || !connected_) return;
    sendFrame(FrameType::hello, Channel::control, 0);
    socket_->ping();
    arm(keepAliveWork_, keepAlivePeriod, &CloudRelayMacTunnel::keepAlive);
}

// The idle deadline follows the last message or pong. While relay reads are
// paused for a slow local port nothing can arrive, so that time is not idle.
void CloudRelayMacTunnel::checkIdle() {
    if (!running_ || !socket_ || !connected_) return;
    auto now = options_.time.now();
    if (overfullStreams_ > 0) lastReceive_ = now;
    auto quiet = now - lastReceive_;
    if (quiet >= idleTimeout) {
        connectionLost("relay idle timeout");
        return;
    }
    arm(idleWork_, idleTimeout - quiet, &CloudRelayMacTunnel::checkIdle);
}

void CloudRelayMacTunnel::connectionLost(const std::string& reason) {
    for (auto* slot : {&keepAliveWork_, &handshakeWork_, &idleWork_}) disarm(*slot);
    bool wasConnected = connected_.exchange(false);
    closeAllStreams();
    if (wasConnected || !reason.empty()) report(false, reason);
    if (socket_) socket_->cancel();
    socket_.reset();
    ++attempt_;
    if (running_) scheduleReconnect();
}

void CloudRelayMacTunnel::scheduleReconnect() {
    disarm(reconnectWork_);
    if (!running_) return;
    auto delay = reconnectDelay(backoff_, options_.jitter());
    backoff_ = std::min<Duration>(backoff_ * 2, maxReconnectDelay);
    arm(reconnectWork_, delay, &CloudRelayMacTunnel::reconnectNow);
}

void CloudRelayMacTunnel::reconnectNow() {
    if (running_) connect();
}

void CloudRelayMacTunnel::sendFrame(FrameType type, Channel channel, std::uint32_t streamId,
                                    std::string_view payload) {
    if (!socket_) return;
    socket_->send(RelayFrame::encode(type, channel, streamId, payload));
}

// --- Timed work ------------------------------------------------------------

void CloudRelayMacTunnel::disarm(std::optional<std::stop_source>& slot) {
    if (slot) slot->request_stop();
    slot.reset();
}

void CloudRelayMacTunnel::arm(std::optional<std::stop_source>& slot, Duration delay,
                              void (CloudRelayMacTunnel::*step)()) {
    disarm(slot);
    slot.emplace();
    std::stop_token token = slot->get_token();
    auto sleep = options_.time.sleep;
    asio::co_spawn(strand_, runTimed(std::move(sleep), delay, std::move(token), weak_from_this(), step),
                   asio::detached);
}

// A plain function, not a capturing lambda: g++ 12 mishandles the captures of
// a lambda coroutine. The work holds the tunnel only weakly.
asio::awaitable<void> CloudRelayMacTunnel::runTimed(SleepFunction sleep, Duration delay, std::stop_token token,
                                                   std::weak_ptr<CloudRelayMacTunnel> weak,
                                                   void (CloudRelayMacTunnel::*step)()) {
    if (!co_await sleep(delay, token)) co_return;
    auto self = weak.lock();
    if (!self || token.stop_requested()) co_return;
    ((*self).*step)();
}

// --- Local streams ---------------------------------------------------------

bool CloudRelayMacTunnel::isCurrent(const StreamPtr& stream) const {
    auto found = localConns_.find(stream->id);
    return found != localConns_.end() && found->second == stream;
}

void CloudRelayMacTunnel::openLocal(std::uint32_t streamId, Channel channel) {
    if (auto old = localConns_.find(streamId); old != localConns_.end()) {
        auto previous = old->second;
        forget(previous);
        previous->cancel();
    }
    if (localConns_.size() >= maxStreams) {
        sendFrame(FrameType::close, channel, streamId);
        return;
    }
    std::uint16_t port = channel == Channel::ssh     ? options_.sshPort
                         : channel == Channel::agent ? options_.agentPort
                                                     : options_.mediaPort;
    auto stream = std::make_shared<Stream>(strand_, streamId, channel);
    localConns_[streamId] = stream;
    boost::system::error_code ec;
    stream->socket.open(tcp::v4(), ec);
    if (ec) {
        localEnded(stream);
        return;
    }
    setCloseOnExec(stream->socket.native_handle());
    if (!announceEndpoint(*stream)) {
        localEnded(stream);
        return;
    }
    tcp::endpoint target(asio::ip::address_v4::loopback(), port);
    stream->socket.async_connect(target, [weak = weak_from_this(), stream](boost::system::error_code error) {
        auto self = weak.lock();
        if (!self || !self->isCurrent(stream)) return;
        if (error) {
            self->localEnded(stream);
            return;
        }
        stream->connected = true;
        boost::system::error_code ignored;
        stream->socket.set_option(tcp::no_delay(true), ignored);
        self->readLocal(stream);
        self->writeLocal(stream);
    });
}

void CloudRelayMacTunnel::readLocal(const StreamPtr& stream) {
    if (!isCurrent(stream) || !stream->connected || stream->reading) return;
    if (!socket_ || socket_->queuedBytes() >= maxRelayBacklog) {
        waitingForRelay_.push_back(stream);
        return;
    }
    stream->reading = true;
    stream->socket.async_read_some(
        asio::buffer(stream->buffer),
        [weak = weak_from_this(), stream](boost::system::error_code error, std::size_t count) {
            auto self = weak.lock();
            stream->reading = false;
            if (!self) return;
            self->onLocalRead(stream, count, static_cast<bool>(error));
        });
}

void CloudRelayMacTunnel::onLocalRead(const StreamPtr& stream, std::size_t count, bool ended) {
    if (!isCurrent(stream)) return;
    if (count > 0) sendFrame(FrameType::data, stream->channel, stream->id, std::string_view(stream->buffer.data(), count));
    if (ended) {
        localEnded(stream);
        return;
    }
    readLocal(stream);
}

void CloudRelayMacTunnel::resumeLocalReads() {
    auto waiting = std::move(waitingForRelay_);
    waitingForRelay_.clear();
    for (auto& weak : waiting) {
        if (auto stream = weak.lock()) readLocal(stream);
    }
}

void CloudRelayMacTunnel::relayData(std::uint32_t streamId, std::string payload) {
    auto found = localConns_.find(streamId);
    if (found == localConns_.end() || payload.empty()) return;
    auto stream = found->second;
    stream->pendingBytes += payload.size();
    stream->writes.push_back(std::move(payload));
    if (!stream->overfull && stream->pendingBytes >= maxStreamBacklog) {
        stream->overfull = true;
        if (overfullStreams_++ == 0 && socket_) socket_->setReadPaused(true);
    }
    writeLocal(stream);
}

void CloudRelayMacTunnel::writeLocal(const StreamPtr& stream) {
    if (!stream->connected || stream->writing || stream->writes.empty()) return;
    stream->writing = true;
    asio::async_write(stream->socket, asio::buffer(stream->writes.front()),
                      [weak = weak_from_this(), stream](boost::system::error_code error, std::size_t) {
                          stream->writing = false;
                          auto self = weak.lock();
                          if (!self) return;
                          self->onLocalWritten(stream, static_cast<bool>(error));
                      });
}

void CloudRelayMacTunnel::onLocalWritten(const StreamPtr& stream, bool failed) {
    if (failed) {
        if (isCurrent(stream)) {
            localEnded(stream);
        } else {
            stream->cancel();
        }
        return;
    }
    if (stream->writes.empty()) return;  // cancelled meanwhile
    stream->pendingBytes -= stream->writes.front().size();
    stream->writes.pop_front();
    if (stream->overfull && stream->pendingBytes < maxStreamBacklog) {
        stream->overfull = false;
        if (--overfullStreams_ == 0 && socket_) socket_->setReadPaused(false);
    }
    if (stream->writes.empty() && stream->draining) {
        stream->cancel();
        return;
    }
    writeLocal(stream);
}

// The stream's local port is told before it connects, so the local service
// knows the connection for a relayed one from its first byte.
bool CloudRelayMacTunnel::announceEndpoint(Stream& stream) {
    if (!options_.onLocalEndpoint) return true;
    boost::system::error_code error;
    stream.socket.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
    if (error) return false;
    const auto local = stream.socket.local_endpoint(error);
    if (error) return false;
    stream.boundPort = local.port();
    stream.reportEndpoint = options_.onLocalEndpoint;
    stream.reportEndpoint(local.port(), true);
    return true;
}

// The relay's close ends the stream at once for the relay side; bytes it
// sent before the close still reach the local port.
void CloudRelayMacTunnel::relayClose(std::uint32_t streamId) {
    auto found = localConns_.find(streamId);
    if (found == localConns_.end()) return;
    auto stream = found->second;
    forget(stream);
    if (stream->connected && !stream->writes.empty()) {
        stream->draining = true;
        boost::system::error_code ignored;
        stream->socket.shutdown(tcp::socket::shutdown_receive, ignored);
        return;
    }
    stream->cancel();
}

// The local side ended or failed: one close frame, and only this stream goes.
void CloudRelayMacTunnel::localEnded(const StreamPtr& stream) {
    if (!isCurrent(stream)) return;
    sendFrame(FrameType::close, stream->channel, stream->id);
    forget(stream);
    stream->cancel();
}

void CloudRelayMacTunnel::forget(const StreamPtr& stream) {
    if (isCurrent(stream)) localConns_.erase(stream->id);
    if (stream->overfull) {
        stream->overfull = false;
        if (--overfullStreams_ == 0 && socket_) socket_->setReadPaused(false);
    }
}

void CloudRelayMacTunnel::closeAllStreams() {
    auto streams = std::move(localConns_);
    localConns_.clear();
    for (auto& [id, stream] : streams) {
        stream->overfull = false;
        stream->cancel();
    }
    overfullStreams_ = 0;
    waitingForRelay_.clear();
}

}  // namespace velto
