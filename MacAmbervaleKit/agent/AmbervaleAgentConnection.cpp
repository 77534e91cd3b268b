#include "MacAmbervaleKit/agent/AmbervaleAgentConnection.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/core/PinAttemptLimiter.hpp"
#include "protocol/wire/AmbervaleFraming.hpp"

namespace velto {
namespace {

namespace asio = boost::asio;

std::string describeEndpoint(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

AmbervaleAgentConnection::AmbervaleAgentConnection(asio::ip::tcp::socket socket, AmbervaleAgentConnectionID id,
                                                   std::chrono::steady_clock::duration frameTimeout)
    : socket_(std::move(socket)),
      id_(id),
      source_(PinAttemptLimiter::sourceKeyOfPeer(socket_.native_handle())),
      frameTimer_(socket_.get_executor()),
      frameTimeout_(frameTimeout),
      readChunk_(kReadSize) {
    boost::system::error_code error;
    const auto remote = socket_.remote_endpoint(error);
    endpointText_ = error ? "unknown" : describeEndpoint(remote);
}

// A silent client would otherwise hold its socket for ever. Between
// requests a client may stay quiet as long as it likes; before its first
// request and inside one, it must keep sending.
void AmbervaleAgentConnection::armFrameTimer() {
    frameTimer_.cancel();
    const bool insideAFrame = buffer_.size() > consumed_;
    if (answeredAFrame_ && !insideAFrame) return;
    frameTimer_.expires_after(frameTimeout_);
    frameTimer_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
        auto self = weak.lock();
        if (error || !self) return;
        self->timedOut_ = true;
        boost::system::error_code ignored;
        self->socket_.close(ignored);
    });
}

asio::awaitable<void> AmbervaleAgentConnection::receiveLoop(std::weak_ptr<AmbervaleAgentServer> weakServer) {
    const auto self = shared_from_this();
    for (;;) {
        boost::system::error_code error;
        armFrameTimer();
        const std::size_t received =
            co_await socket_.async_read_some(asio::buffer(readChunk_), asio::redirect_error(asio::use_awaitable, error));
        frameTimer_.cancel();
        const auto server = weakServer.lock();
        if (!server) co_return;
        buffer_.insert(buffer_.end(), readChunk_.begin(), readChunk_.begin() + static_cast<std::ptrdiff_t>(received));
        // Frames that came with the end of the stream are still answered.
        if (!co_await answerBufferedFrames(server)) {
            server->endConnection(*this);
            co_return;
        }
        if (!error) continue;
        if (timedOut_) {
            logAgent("agent client " + endpointText_ + " closed: no complete request within " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(frameTimeout_).count()) +
                     "s of its last byte");
        } else if (error == asio::error::eof) {
            logAgent("agent client disconnected");
        } else {
            logAgent("agent client error: " + error.message());
        }
        server->endConnection(*this);
        co_return;
    }
}

asio::awaitable<bool> AmbervaleAgentConnection::answerBufferedFrames(
    const std::shared_ptr<AmbervaleAgentServer>& server) {
    for (;;) {
        Cut cut = nextFrame();
        if (std::holds_alternative<NeedMore>(cut)) {
            compactBuffer();
            co_return true;
        }
        if (const auto* rejected = std::get_if<Rejected>(&cut)) {
            logAgent("agent frame rejected len=" + std::to_string(rejected->length) +
                     " (max=" + std::to_string(kMaxFrameLength) + ") \xE2\x80\x94 closing");
            co_return false;
        }
        answeredAFrame_ = true;
        co_await server->respond(std::move(std::get<std::string>(cut)), *this);
        if (cancelled_) co_return false;
    }
}

AmbervaleAgentConnection::Cut AmbervaleAgentConnection::nextFrame() {
    const std::size_t available = buffer_.size() - consumed_;
    if (available < AmbervaleFraming::kHeaderSize) return NeedMore{};
    const auto front = buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_);
    const Bytes header(front, front + AmbervaleFraming::kHeaderSize);
    const std::uint32_t length = *AmbervaleFraming::announcedLength(header);
    if (length < kMinFrameLength || length > kMaxFrameLength) return Rejected{length};
    if (available - AmbervaleFraming::kHeaderSize < length) return NeedMore{};
    const auto payload = front + AmbervaleFraming::kHeaderSize;
    consumed_ += AmbervaleFraming::kHeaderSize + length;
    return std::string(payload, payload + length);
}

// Cut frames are dropped once per read rather than once per frame, so a read
// full of small frames costs one move of the remainder.
void AmbervaleAgentConnection::compactBuffer() {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
}

asio::awaitable<void> AmbervaleAgentConnection::send(Bytes bytes) {
    boost::system::error_code ignored;
    co_await asio::async_write(socket_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ignored));
}

void AmbervaleAgentConnection::cancel() {
    cancelled_ = true;
    frameTimer_.cancel();
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

}  // namespace velto
