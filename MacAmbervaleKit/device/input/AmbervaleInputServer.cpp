#include "MacAmbervaleKit/device/input/AmbervaleInputServer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/core/PinAttemptLimiter.hpp"
#include "MacAmbervaleKit/device/AmbervaleDeviceCatalog.hpp"
#include "MacAmbervaleKit/device/AmbervaleInputInjector.hpp"
#include "protocol/wire/AmbervaleFraming.hpp"
#include "protocol/wire/AmbervaleInputChannel.hpp"
#include "protocol/wire/AmbervaleInputError.hpp"

namespace velto {

namespace asio = boost::asio;

namespace {

void logInput(const std::string& message) { AmbervaleFileLogger::logLine(message, "input"); }

// "…" is U+2026.
std::string framingMessage(std::uint32_t length) {
    return "frame length " + std::to_string(length) +
           " outside 1\xE2\x80\xA6" "65536; framing is [4B big-endian length][JSON payload] (max 65536 bytes)";
}

}  // namespace

AmbervaleInputServer::AmbervaleInputServer(MainActor& actor, std::uint16_t port,
                                           std::shared_ptr<SimulatorIndigoHID> hid, Clock& clock)
    : port(port), pinAttempts(PinAttemptLimiter::shared()), actor_(actor), hid_(std::move(hid)), clock_(clock) {}

// Injections still queued find their peer closed and skip; one under way
// finishes (a closed peer's text stops at its next character).
AmbervaleInputServer::~AmbervaleInputServer() { stop(); }

boost::asio::thread_pool& AmbervaleInputServer::workers() {
    static auto* pool = new boost::asio::thread_pool(kWorkerThreads);
    return *pool;
}

void AmbervaleInputServer::start() {
    stop();
    listener_ = AmbervaleTCPListener::open(actor_.context(), listenHost, port, "AmbervaleInput");
    const std::weak_ptr<AmbervaleInputServer> weak = weak_from_this();
    listener_->start(
        [weak](asio::ip::tcp::socket socket) {
            if (auto server = weak.lock()) server->accept(std::move(socket));
        },
        [weak](const AmbervaleTCPListener::State& state) {
            if (auto server = weak.lock()) server->listenerStateChanged(state);
        });
}

void AmbervaleInputServer::stop() {
    if (listener_) listener_->cancel();
    listener_.reset();
    for (const auto& [id, peer] : peers_) peer->abort();
    peers_.clear();
    isListening_ = false;
}

std::optional<std::uint16_t> AmbervaleInputServer::boundPort() const {
    if (!listener_) return std::nullopt;
    return listener_->port();
}

void AmbervaleInputServer::listenerStateChanged(const AmbervaleTCPListener::State& state) {
    if (std::holds_alternative<AmbervaleTCPListener::Ready>(state)) {
        isListening_ = true;
        lastError_.reset();
        logInput("input channel ready :" + std::to_string(boundPort().value_or(port)));
        prepareBootedDevices();
        return;
    }
    isListening_ = false;
    lastError_ = std::get<AmbervaleTCPListener::Failed>(state).description;
    logInput("input channel listener failed: " + *lastError_);
}

// The first event of a device then does not pay for opening its display.
void AmbervaleInputServer::prepareBootedDevices() {
    if (!deviceCatalog || !hid_) return;
    std::vector<std::string> udids;
    for (const auto& device : deviceCatalog->bootedDevices()) udids.push_back(device.udid);
    if (udids.empty()) return;
    asio::post(workers(), [hid = hid_, udids] {
        for (const auto& udid : udids) AmbervaleInputInjector::prepare(*hid, udid);
    });
}

void AmbervaleInputServer::accept(asio::ip::tcp::socket socket) {
    if (peers_.size() >= limits.maxPeers) {
        logInput("input client " + PinAttemptLimiter::sourceKeyOfPeer(socket.native_handle()) +
                 " refused: too many connections");
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    auto peer = std::make_shared<Peer>(nextPeerID_++, std::move(socket), asio::make_strand(workers()));
    peers_[peer->id] = peer;
    logInput("input peer #" + std::to_string(peer->id) + " connected");
    actor_.spawn(readLoop(peer));
}

// Before its first frame and inside any frame a client must keep sending;
// between frames it may stay quiet as long as it likes.
asio::awaitable<void> AmbervaleInputServer::readLoop(std::shared_ptr<Peer> peer) {
    const std::weak_ptr<AmbervaleInputServer> weak = weak_from_this();
    std::vector<std::uint8_t> chunk(kReadSize);
    asio::steady_timer frameTimer(co_await asio::this_coro::executor);
    const auto frameTimeout = limits.frameTimeout;
    const std::size_t maxWaiting = limits.maxWaitingEvents;
    for (;;) {
        while (peer->waitingEvents >= maxWaiting && !peer->isClosed()) {
            boost::system::error_code ignored;
            peer->drained().expires_at(asio::steady_timer::time_point::max());
            co_await peer->drained().async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        if (peer->isClosed()) co_return;
        // Frames held back while too many events waited go before more is read.
        if (const auto server = weak.lock(); !server || !server->handleBufferedFrames(peer)) co_return;
        if (peer->waitingEvents >= maxWaiting) continue;
        if (!peer->answeredAFrame || !peer->buffer.empty()) {
            frameTimer.expires_after(frameTimeout);
            frameTimer.async_wait([quiet = std::weak_ptr<Peer>(peer)](boost::system::error_code error) {
                auto stalled = quiet.lock();
                if (error || !stalled) return;
                logInput("input peer #" + std::to_string(stalled->id) + " closed: no complete frame in time");
                stalled->abort();
            });
        }
        boost::system::error_code error;
        const std::size_t received =
            co_await peer->socket()->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
        frameTimer.cancel();
        const auto server = weak.lock();
        if (!server || !server->peers_.contains(peer->id)) co_return;
        peer->buffer.insert(peer->buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(received));
        if (!server->handleBufferedFrames(peer)) co_return;
        if (!error) continue;
        if (error != asio::error::eof && !peer->isClosed()) {
            logInput("input peer #" + std::to_string(peer->id) + " rx: " + error.message());
        }
        server->closePeer(peer);
        co_return;
    }
}

// A bad length is answered as soon as its header is in: the body it
// announces is never waited for. Once the peer has as many events waiting as
// it may, the frames after them stay in the buffer, so one read's worth of
// small frames cannot queue past the limit.
bool AmbervaleInputServer::handleBufferedFrames(const std::shared_ptr<Peer>& peer) {
    while (const auto length = AmbervaleFraming::announcedLength(peer->buffer)) {
        if (peer->waitingEvents >= limits.maxWaitingEvents) break;
        if (!AmbervaleInputChannel::acceptsPayloadLength(*length)) {
            send(peer, AmbervaleInputError::make(AmbervaleInputChannel::ErrorCode::badRequest, framingMessage(*length)));
            closePeer(peer);
            return false;
        }
        if (peer->buffer.size() < AmbervaleFraming::kHeaderSize + *length) break;
        const auto payload = peer->buffer.begin() + AmbervaleFraming::kHeaderSize;
        const std::string frame(payload, payload + *length);
        peer->buffer.erase(peer->buffer.begin(), payload + *length);
        peer->answeredAFrame = true;
        handleInputFrame(frame, peer);
        if (peer->isClosed()) return false;
    }
    return true;
}

void AmbervaleInputServer::closePeer(const std::shared_ptr<Peer>& peer) {
    if (peers_.erase(peer->id) > 0) logInput("input peer #" + std::to_string(peer->id) + " closed");
    peer->close();
}

void AmbervaleInputServer::sendJSON(const std::shared_ptr<Peer>& peer, const std::function<Json()>& encode) {
    Bytes bytes;
    try {
        bytes = AmbervaleFraming::encodeJSON(encode());
    } catch (const std::exception&) {
        return;
    }
    peer->send(std::move(bytes));
}

}  // namespace velto
