#include "MacAmbervaleKit/media/ViewerConnection.hpp"

#include "protocol/wire/AmbervaleStreamTarget.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <limits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace velto {
namespace {

// A viewer that vanished without closing (a tablet that went to sleep) is
// noticed within about half a minute.
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 5;
constexpr int kKeepAliveProbes = 4;

void setOption(int fd, int level, int name, int value) {
    // A refused option leaves the socket as the system made it; the viewer
    // still works, only more slowly noticed when gone.
    (void)::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

std::shared_ptr<ViewerConnection> ViewerConnection::create(boost::asio::ip::tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
    if (socket.is_open()) {
        const int fd = socket.native_handle();
        setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds);
        setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
        setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
    }
    return std::shared_ptr<ViewerConnection>(new ViewerConnection(std::move(socket)));
}

ViewerConnection::ViewerConnection(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

ViewerConnection::~ViewerConnection() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void ViewerConnection::setHandlers(Handlers handlers) { handlers_ = std::move(handlers); }

void ViewerConnection::releaseHandlers(const void* owner) {
    if (handlers_.owner == owner) handlers_ = Handlers{};
}

void ViewerConnection::start() {
    if (started_ || state_ != State::ready) return;
    started_ = true;
    readNext();
}

void ViewerConnection::readNext() {
    socket_.async_read_some(boost::asio::buffer(readBuffer_),
                            [self = shared_from_this()](const boost::system::error_code& error, std::size_t count) {
                                self->onRead(error, count);
                            });
}

void ViewerConnection::onRead(const boost::system::error_code& error, std::size_t count) {
    if (state_ != State::ready) return;
    if (count > 0) {
        auto batch = reader_.feed(std::span(readBuffer_.data(), count));
        dispatch(std::move(batch.messages));
        if (state_ != State::ready) return;
        if (batch.oversizedLength) {
            endReading("message of " + std::to_string(*batch.oversizedLength) + " bytes exceeds " +
                       std::to_string(ViewerMessageReader::kMaxMessageBytes));
            return;
        }
    }
    if (error == boost::asio::error::eof) {
        endReading(std::nullopt);
    } else if (error) {
        fail(error.message());
        endReading(error.message());
    } else {
        // The next read is asked for only once this batch is handled, so one
        // viewer's messages are handled strictly in order.
        readNext();
    }
}

// Each message goes to the handlers installed at that moment: a message
// that moves the viewer to another engine sends the ones after it there.
void ViewerConnection::dispatch(std::vector<AmbervaleTouchEvent> messages) {
    for (const AmbervaleTouchEvent& message : messages) {
        if (state_ != State::ready || !admitted()) return;
        const auto handler = handlers_.message;
        if (handler) handler(message);
    }
}

void ViewerConnection::endReading(const std::optional<std::string>& error) {
    const auto handler = handlers_.readEnded;
    if (handler) handler(error);
    // Nobody holds the viewer, or its holder kept it open: a viewer that is
    // no longer read is of no use.
    cancel();
}

void ViewerConnection::send(std::shared_ptr<const Bytes> payload, SendCompletion completion) {
    if (state_ == State::ready && !admitted()) {
        // Dropped without an error: a failed send would make the engine close
        // the viewer before its refusal is out. The close that follows the
        // refusal detaches it.
        boost::asio::post(socket_.get_executor(), [completion = std::move(completion)] {
            if (completion) completion(std::nullopt);
        });
        return;
    }
    if (state_ != State::ready || !payload || payload->size() > std::numeric_limits<std::uint32_t>::max()) {
        const std::string why = state_ != State::ready ? "connection closed" : "message too long to frame";
        boost::asio::post(socket_.get_executor(), [completion = std::move(completion), why] {
            if (completion) completion(why);
        });
        return;
    }
    outgoing_.push_back(framed(std::move(payload), std::move(completion)));
    if (!writing_) writeNext();
}

ViewerConnection::Outgoing ViewerConnection::framed(std::shared_ptr<const Bytes> payload, SendCompletion completion) {
    const auto length = static_cast<std::uint32_t>(payload->size());
    return Outgoing{{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                     static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)},
                    std::move(payload),
                    std::move(completion)};
}

// A completion may send (its sender's next frame), which starts the next
// write itself: one already under way is never started twice.
void ViewerConnection::writeNext() {
    if (writing_ || outgoing_.empty() || state_ != State::ready) return;
    writing_ = true;
    const Outgoing& next = outgoing_.front();
    // Header and payload go out as one gather write: the payload is shared
    // by every viewer of the frame and never copied per viewer.
    const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(next.header),
                                                           boost::asio::buffer(*next.payload)};
    boost::asio::async_write(socket_, buffers,
                             [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                                 self->onWritten(error);
                             });
}

void ViewerConnection::onWritten(const boost::system::error_code& error) {
    writing_ = false;
    Outgoing done = std::move(outgoing_.front());
    outgoing_.pop_front();
    if (error && state_ == State::ready) fail(error.message());
    if (done.completion) done.completion(error ? std::optional<std::string>(error.message()) : std::nullopt);
    if (state_ == State::ready) {
        writeNext();
        return;
    }
    // Messages still queued behind a failed or cancelled write never go out.
    std::deque<Outgoing> dropped;
    dropped.swap(outgoing_);
    for (Outgoing& message : dropped) {
        if (message.completion) message.completion(std::string("connection closed"));
    }
}

bool ViewerConnection::mayWatch(const std::string& targetKind) const {
    if (!gate_) return true;
    const auto scope = gate_->proofs->admission(gate_->peer);
    if (!scope) return false;
    return targetKind == AmbervaleStreamTarget::kSimulator || scope->mayWatchDesktop();
}

// Where an owner's and a teammate's proofs share the peer, the teammate's
// (the narrower) is the one in force.
std::optional<std::string> ViewerConnection::teammate() const {
    if (!gate_) return std::nullopt;
    const auto scope = gate_->proofs->admission(gate_->peer);
    if (!scope || !scope->teammate) return std::nullopt;
    return scope->teammate->subject;
}

// The refusal is queued behind what is already on its way; nothing after it
// is sent, nothing more the viewer sends is handled.
bool ViewerConnection::admitted() {
    if (revoked_) return false;
    if (!gate_ || gate_->proofs->holds(gate_->peer)) return true;
    revoked_ = true;
    if (gate_->onRevoked) gate_->onRevoked();
    outgoing_.push_back(framed(gate_->refusal, [weak = weak_from_this()](const std::optional<std::string>&) {
        if (auto self = weak.lock()) self->cancel();
    }));
    if (!writing_) writeNext();
    return false;
}

void ViewerConnection::fail(const std::string& error) {
    state_ = State::failed;
    reportState(State::failed, error);
}

void ViewerConnection::cancel() {
    if (state_ == State::cancelled) return;
    state_ = State::cancelled;
    drainAndClose();
    if (!writing_) {
        std::deque<Outgoing> dropped;
        dropped.swap(outgoing_);
        for (Outgoing& message : dropped) {
            boost::asio::post(socket_.get_executor(), [completion = std::move(message.completion)] {
                if (completion) completion(std::string("connection closed"));
            });
        }
    }
    reportState(State::cancelled, "");
}

// Posted, so a handler that detaches the viewer never runs inside the call
// that cancelled it (an engine cancels while walking its viewers).
void ViewerConnection::reportState(State state, const std::string& error) {
    boost::asio::post(socket_.get_executor(), [weak = weak_from_this(), state, error] {
        const auto self = weak.lock();
        if (!self) return;
        const auto handler = self->handlers_.stateChanged;
        if (handler) handler(state, error);
    });
}

// Bytes the viewer sent that were never read would make the close a reset,
// which can discard a refusal the viewer has not read yet; what is already
// here is read and dropped first, and the close then says goodbye normally.
void ViewerConnection::drainAndClose() {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    socket_.non_blocking(true, ignored);
    std::size_t drained = 0;
    while (drained <= ViewerMessageReader::kMaxMessageBytes) {
        boost::system::error_code error;
        const std::size_t count = socket_.read_some(boost::asio::buffer(readBuffer_), error);
        if (error || count == 0) break;
        drained += count;
    }
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

}  // namespace velto
