#include "MacAmbervaleKit/device/input/AmbervaleInputPeer.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>


namespace velto {

namespace asio = boost::asio;

namespace {

// The listener accepts on the main actor's context; the connection is
// served on the peer's reader, whose context has a reactor of its own.
asio::ip::tcp::socket onQueue(asio::ip::tcp::socket socket, const AmbervaleInputPeer::Queue& queue) {
    boost::system::error_code error;
    const auto protocol = socket.local_endpoint(error).protocol();
    if (error) return asio::ip::tcp::socket(queue);
    return asio::ip::tcp::socket(queue, protocol, socket.release());
}

}  // namespace

AmbervaleInputPeer::AmbervaleInputPeer(std::int64_t id, asio::ip::tcp::socket socket, std::string source, Queue queue)
    : id(id),
      queue(std::move(queue)),
      source(std::move(source)),
      socket_(onQueue(std::move(socket), this->queue)),
      drained_(this->queue) {}

AmbervaleInputPeer::AmbervaleInputPeer(std::int64_t id, Reply reply, Queue queue)
    : id(id), queue(std::move(queue)), source("relayed"), reply_(std::move(reply)), drained_(this->queue) {}

void AmbervaleInputPeer::send(Bytes bytes) {
    if (reply_) {
        reply_(std::move(bytes));
        return;
    }
    if (!socket_ || isClosed()) return;
    outgoing_.push_back(std::move(bytes));
    if (!writing_) writeNext();
}

void AmbervaleInputPeer::writeNext() {
    if (outgoing_.empty()) {
        writing_ = false;
        if (isClosed()) shutDownSocket();
        return;
    }
    writing_ = true;
    auto self = shared_from_this();
    asio::async_write(*socket_, asio::buffer(outgoing_.front()), [self](boost::system::error_code error, std::size_t) {
        self->outgoing_.pop_front();
        if (error) {
            self->writing_ = false;
            self->shutDownSocket();
            return;
        }
        self->writeNext();
    });
}

// Replies already queued (the answer to the frame that closes the peer)
// still go out before the socket closes.
void AmbervaleInputPeer::close() {
    stop_.request_stop();
    asio::dispatch(queue, [self = shared_from_this()] {
        self->drained_.cancel();
        if (!self->writing_) self->shutDownSocket();
    });
}

void AmbervaleInputPeer::abort() {
    stop_.request_stop();
    asio::dispatch(queue, [self = shared_from_this()] {
        self->drained_.cancel();
        self->shutDownSocket();
    });
}

void AmbervaleInputPeer::shutDownSocket() {
    if (!socket_) return;
    boost::system::error_code ignored;
    socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
}

std::int64_t AmbervaleInputPeer::countApplied() {
    std::lock_guard guard(lock_);
    return ++applied_;
}

}  // namespace velto
