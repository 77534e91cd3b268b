#include "MacAmbervaleKit/device/input/AmbervaleInputServer.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "MacAmbervaleKit/core/QuietMemoryTrim.hpp"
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
    : port(port),
      pinAttempts(PinAttemptLimiter::shared()),
      actor_(actor),
      gate_(std::make_shared<ActorGate>(actor)),
      hid_(std::move(hid)),
      clock_(clock),
      refusalLog_(std::make_shared<LogThrottle>(std::chrono::seconds(1))) {}

// Events still queued find their peer closed and are dropped; one under way
// finishes (a closed peer's text stops at its next character). Its peers
// no longer reach the actor, which may go before them.
AmbervaleInputServer::~AmbervaleInputServer() {
    stop();
    gate_->close();
}

namespace {

// One thread per context, so a read completes and its handler runs on the
// thread that waited for it, with no hand-over in between.
struct Readers {
    Readers() {
        for (std::size_t n = 0; n < AmbervaleInputServer::kWorkerThreads; ++n) {
            auto& context = contexts.emplace_back(std::make_unique<asio::io_context>(1));
            guards.emplace_back(context->get_executor());
            std::thread([&context = *context] { context.run(); }).detach();
        }
    }
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::atomic<std::size_t> next{0};
};

}  // namespace

AmbervaleInputServer::Peer::Queue AmbervaleInputServer::nextReader() {
    static auto* readers = new Readers;
    return readers->contexts[readers->next++ % readers->contexts.size()]->get_executor();
}

boost::asio::thread_pool& AmbervaleInputServer::injectors() {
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
    ++acceptRun_;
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
    asio::post(injectors(), [hid = hid_, udids] {
        for (const auto& udid : udids) AmbervaleInputInjector::prepare(*hid, udid);
    });
}

AmbervaleInputServer::LinkRef AmbervaleInputServer::makeLink() {
    return std::make_shared<const Link>(
        Link{gate_, hid_, clock_, weak_from_this(), boundPort().value_or(port), limits, refusalLog_});
}

void AmbervaleInputServer::accept(asio::ip::tcp::socket socket) {
    if (peers_.size() + judging_ >= limits.maxPeers) {
        const std::string address = PinAttemptLimiter::sourceKeyOfPeer(socket.native_handle());
        logRefusal(address, "input client " + address + " refused: too many connections");
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    ++judging_;
    asio::co_spawn(actor_.executor(), admitWhenJudged(std::move(socket), acceptRun_), asio::detached);
}

// The party is told off the main actor, whose other connections go on
// meanwhile.
asio::awaitable<void> AmbervaleInputServer::admitWhenJudged(asio::ip::tcp::socket socket, std::uint64_t run) {
    const auto self = shared_from_this();
    const auto proofs = peerProofs ? peerProofs : PeerProofs::shared();
    auto judged = proofs->judgePeerOf(socket.native_handle());
    const std::string peer = co_await std::move(judged);
    --judging_;
    if (run != acceptRun_ || !listener_) {
        boost::system::error_code ignored;
        socket.close(ignored);
        co_return;
    }
    admit(std::move(socket), PeerProofs::limitKey(peer));
}

void AmbervaleInputServer::admit(asio::ip::tcp::socket socket, const std::string& source) {
    if (peers_.size() >= limits.maxPeers || !admitsPeerFrom(source)) {
        logRefusal(source, "input client " + source + " refused: too many connections");
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    auto peer = std::make_shared<Peer>(nextPeerID_++, std::move(socket), source, nextReader());
    peers_[peer->id] = peer;
    logPeerLine(*refusalLog_, clock_, *peer, "connected", "input peer #" + std::to_string(peer->id) + " connected");
    asio::co_spawn(peer->queue, readLoop(makeLink(), peer), asio::detached);
    asio::co_spawn(actor_.executor(), closeUnlessProven(clock_, limits.proofTimeout, weak_from_this(), peer),
                   asio::detached);
}

bool AmbervaleInputServer::admitsPeerFrom(const std::string& source) const {
    const auto fromSource = std::count_if(peers_.begin(), peers_.end(),
                                          [&](const auto& held) { return held.second->source == source; });
    return static_cast<std::size_t>(fromSource) < limits.maxPeersPerAddress;
}

// A connection that only holds a slot, or only asks the open requests,
// gives its slot back after the time-out.
asio::awaitable<void> AmbervaleInputServer::closeUnlessProven(Clock& clock, Clock::Duration timeout,
                                                              std::weak_ptr<AmbervaleInputServer> server,
                                                              std::weak_ptr<Peer> watched) {
    co_await clock.sleep(timeout);
    const auto peer = watched.lock();
    if (!peer || peer->proven || peer->isClosed()) co_return;
    const auto self = server.lock();
    if (self) {
        logPeerLine(*self->refusalLog_, clock, *peer, "unproven",
                    "input peer #" + std::to_string(peer->id) + " closed: no ticket or pin in time");
    }
    peer->abort();
    if (self) self->forgetPeer(peer->id);
}

void AmbervaleInputServer::logRefusal(const std::string& source, const std::string& line) {
    refusalLog_->logLine(source, clock_.now(), line, "input");
}

void AmbervaleInputServer::logPeerLine(LogThrottle& log, const Clock& clock, const Peer& peer, const std::string& kind,
                                       const std::string& message, const char* category) {
    if (peer.proven) {
        AmbervaleFileLogger::logLine(message, category);
    } else {
        log.logLine(peer.source + " " + kind, clock.now(), message, category);
    }
}

void AmbervaleInputServer::forgetPeer(std::int64_t id) {
    const auto found = peers_.find(id);
    if (found == peers_.end()) return;
    const PeerRef peer = found->second;
    peers_.erase(found);
    logPeerLine(*refusalLog_, clock_, *peer, "closed", "input peer #" + std::to_string(id) + " closed");
    QuietMemoryTrim::shared().noteLoadEnded();
}

// Before its first frame and inside any frame a client must keep sending;
// between frames it may stay quiet as long as it likes.
asio::awaitable<void> AmbervaleInputServer::readLoop(LinkRef link, PeerRef peer) {
    std::vector<std::uint8_t> chunk(kReadSize);
    asio::steady_timer frameTimer(peer->queue);
    const std::size_t maxWaiting = link->limits.maxWaitingEvents;
    for (;;) {
        while (peer->waitingEvents >= maxWaiting && !peer->isClosed()) {
            boost::system::error_code ignored;
            peer->drained().expires_at(asio::steady_timer::time_point::max());
            co_await peer->drained().async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        if (peer->isClosed()) co_return;
        // Frames held back while too many events waited go before more is read.
        if (!co_await handleBufferedFrames(link, peer)) co_return;
        if (peer->waitingEvents >= maxWaiting) continue;
        if (!peer->answeredAFrame || !peer->buffer.empty()) {
            frameTimer.expires_after(link->limits.frameTimeout);
            frameTimer.async_wait([link, quiet = std::weak_ptr<Peer>(peer)](boost::system::error_code error) {
                auto stalled = quiet.lock();
                if (error || !stalled) return;
                logPeerLine(*link->refusalLog, link->clock, *stalled, "stalled",
                            "input peer #" + std::to_string(stalled->id) + " closed: no complete frame in time");
                stalled->abort();
            });
        }
        boost::system::error_code error;
        const std::size_t received =
            co_await peer->socket()->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
        frameTimer.cancel();
        if (peer->isClosed()) {
            closePeer(link, peer);
            co_return;
        }
        peer->buffer.insert(peer->buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(received));
        if (!co_await handleBufferedFrames(link, peer)) co_return;
        if (!error) continue;
        if (error != asio::error::eof) {
            logPeerLine(*link->refusalLog, link->clock, *peer, "rx",
                        "input peer #" + std::to_string(peer->id) + " rx: " + error.message());
        }
        closePeer(link, peer);
        co_return;
    }
}

// A bad length is answered as soon as its header is in: the body it
// announces is never waited for. Once the peer has as many events waiting as
// it may, the frames after them stay in the buffer, so one read's worth of
// small frames cannot queue past the limit.
asio::awaitable<bool> AmbervaleInputServer::handleBufferedFrames(LinkRef link, PeerRef peer) {
    while (const auto length = AmbervaleFraming::announcedLength(peer->buffer)) {
        if (peer->waitingEvents >= link->limits.maxWaitingEvents) break;
        if (!AmbervaleInputChannel::acceptsPayloadLength(*length)) {
            sendReply(peer, framed(AmbervaleInputError::make(AmbervaleInputChannel::ErrorCode::badRequest,
                                                             framingMessage(*length))));
            closePeer(link, peer);
            co_return false;
        }
        if (peer->buffer.size() < AmbervaleFraming::kHeaderSize + *length) break;
        const auto payload = peer->buffer.begin() + AmbervaleFraming::kHeaderSize;
        std::string frame(payload, payload + *length);
        peer->buffer.erase(peer->buffer.begin(), payload + *length);
        peer->answeredAFrame = true;
        co_await handleInputFrame(link, peer, std::move(frame));
        if (peer->isClosed()) co_return false;
    }
    co_return true;
}

// The main actor logs the close and forgets the peer.
void AmbervaleInputServer::closePeer(const LinkRef& link, const PeerRef& peer) {
    peer->close();
    link->gate->post([server = link->server, id = peer->id] {
        if (auto self = server.lock()) self->forgetPeer(id);
    });
}

std::optional<Bytes> AmbervaleInputServer::framedJSON(const std::function<Json()>& encode) {
    try {
        return AmbervaleFraming::encodeJSON(encode());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void AmbervaleInputServer::sendReply(const PeerRef& peer, std::optional<Bytes> bytes) {
    if (bytes) peer->send(std::move(*bytes));
}

}  // namespace velto
