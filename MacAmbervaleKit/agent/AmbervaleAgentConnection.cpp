#include "MacAmbervaleKit/agent/AmbervaleAgentConnection.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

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
                                                   std::string source, Clock& clock, Clock::Duration frameTimeout)
    : socket_(std::move(socket)),
      id_(id),
      source_(std::move(source)),
      clock_(clock),
      frameTimeout_(frameTimeout),
      readChunk_(kReadSize) {
    boost::system::error_code error;
    const auto remote = socket_.remote_endpoint(error);
    endpointText_ = error ? "unknown" : describeEndpoint(remote);
}

// A silent client, or one that trickles a frame a byte at a time, would
// otherwise hold its socket and its buffer for ever. The deadline is set
// when the connection opens and when a frame begins, and is not moved by
// later bytes of that frame.
void AmbervaleAgentConnection::armDeadline() {
    disarmDeadline();
    deadline_.emplace();
    asio::co_spawn(socket_.get_executor(),
                   closeAtDeadline(weak_from_this(), clock_, frameTimeout_, deadline_->get_token()), asio::detached);
}

void AmbervaleAgentConnection::disarmDeadline() {
    if (deadline_) deadline_->request_stop();
    deadline_.reset();
}

void AmbervaleAgentConnection::updateDeadline(bool answeredThisPass) {
    const bool insideAFrame = buffer_.size() > consumed_;
    if (answeredAFrame_ && !insideAFrame) {
        disarmDeadline();
        return;
    }
    // Bytes left over after an answer begin the next frame.
    if (answeredThisPass || !deadline_) armDeadline();
}

asio::awaitable<void> AmbervaleAgentConnection::closeAtDeadline(std::weak_ptr<AmbervaleAgentConnection> weak,
                                                                Clock& clock, Clock::Duration after,
                                                                std::stop_token stop) {
    if (!co_await clock.sleep(after, stop)) co_return;
    const auto self = weak.lock();
    if (!self) co_return;
    self->timedOut_ = true;
    boost::system::error_code ignored;
    self->socket_.close(ignored);
}

asio::awaitable<void> AmbervaleAgentConnection::receiveLoop(std::weak_ptr<Owner> weakServer) {
    const auto self = shared_from_this();
    armDeadline();
    for (;;) {
        boost::system::error_code error;
        const std::size_t received =
            co_await socket_.async_read_some(asio::buffer(readChunk_), asio::redirect_error(asio::use_awaitable, error));
        const auto server = weakServer.lock();
        if (!server) co_return;
        if (closedQuietly_) co_return;
        buffer_.insert(buffer_.end(), readChunk_.begin(), readChunk_.begin() + static_cast<std::ptrdiff_t>(received));
        server->holdFrameBytes(*this, buffer_.size() - consumed_);
        if (closedQuietly_) co_return;
        // Frames that came with the end of the stream are still answered.
        bool answered = false;
        if (!co_await answerBufferedFrames(server, answered)) {
            disarmDeadline();
            server->endConnection(*this);
            co_return;
        }
        server->holdFrameBytes(*this, buffer_.size());
        if (!error) {
            updateDeadline(answered);
            continue;
        }
        disarmDeadline();
        logEnd(*server, error);
        server->endConnection(*this);
        co_return;
    }
}

void AmbervaleAgentConnection::logEnd(Owner& server, const boost::system::error_code& error) const {
    if (timedOut_) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(frameTimeout_).count();
        server.logConnectionLine(*this, "timed out",
                                 "agent client " + endpointText_ + " closed: no complete request within " +
                                     std::to_string(seconds) +
                                     (answeredAFrame_ ? "s of its first byte" : "s of connecting"));
    } else if (error == asio::error::eof) {
        server.logConnectionLine(*this, "disconnected", "agent client disconnected");
    } else {
        server.logConnectionLine(*this, "error", "agent client error: " + error.message());
    }
}

asio::awaitable<bool> AmbervaleAgentConnection::answerBufferedFrames(const std::shared_ptr<Owner>& server,
                                                                     bool& answered) {
    for (;;) {
        Cut cut = nextFrame();
        if (std::holds_alternative<NeedMore>(cut)) {
            compactBuffer();
            co_return true;
        }
        if (const auto* rejected = std::get_if<Rejected>(&cut)) {
            server->logConnectionLine(*this, "frame rejected",
                                      "agent frame rejected len=" + std::to_string(rejected->length) +
                                          " (max=" + std::to_string(kMaxFrameLength) + ") \xE2\x80\x94 closing");
            co_return false;
        }
        answeredAFrame_ = true;
        answered = true;
        // The client has done its part; however long the answer takes is
        // the host's time, not the client's. Nor does the cut frame count as
        // held any longer: a connection whose request waits is not the one
        // to close for bytes it no longer holds unfinished.
        disarmDeadline();
        server->holdFrameBytes(*this, buffer_.size() - consumed_);
        if (cancelled_) co_return false;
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
    // A connection that once carried a large frame and now waits for the
    // next request gives its memory back.
    if (buffer_.empty() && buffer_.capacity() > 2 * kReadSize) Bytes().swap(buffer_);
}

asio::awaitable<void> AmbervaleAgentConnection::send(Bytes bytes) {
    boost::system::error_code ignored;
    co_await asio::async_write(socket_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ignored));
}

void AmbervaleAgentConnection::cancelQuietly() {
    closedQuietly_ = true;
    cancel();
}

void AmbervaleAgentConnection::cancel() {
    cancelled_ = true;
    disarmDeadline();
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

}  // namespace velto
