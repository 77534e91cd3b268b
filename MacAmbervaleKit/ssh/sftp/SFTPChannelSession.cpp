#include "MacAmbervaleKit/ssh/sftp/SFTPChannelSession.hpp"

#include <utility>

namespace velto {
namespace {

// Held client bytes are taken in pieces of this size.
constexpr std::size_t kHeldInputChunk = 256 * 1024;

}  // namespace

SFTPChannelSession::SFTPChannelSession(std::shared_ptr<const LocalSFTPDelegate> delegate,
                                       std::optional<std::string> user, Carrier carrier)
    : carrier_(std::move(carrier)),
      session_(std::move(delegate), std::move(user), [this](std::string_view bytes) { pending_.append(bytes); }) {}

std::size_t SFTPChannelSession::clientData(const char* data, std::size_t size) {
    if (finished_ || !session_.isOpen()) return size;  // nobody reads them any more
    if (backlog() >= kBacklogLimit) return 0;
    feed(data, size);
    return size;
}

void SFTPChannelSession::clientEOF() {
    clientEOF_ = true;
    finishWhenDone();
}

void SFTPChannelSession::pump() {
    if (finished_) return;
    sendPending();
    std::string buffer;
    while (session_.isOpen() && backlog() < kBacklogLimit) {
        buffer.resize(kHeldInputChunk);
        std::size_t count = carrier_.takeHeldInput(buffer.data(), buffer.size());
        if (count == 0) break;
        feed(buffer.data(), count);
    }
    finishWhenDone();
}

void SFTPChannelSession::feed(const char* data, std::size_t size) {
    session_.receive(std::string_view(data, size));
    sendPending();
    finishWhenDone();
}

void SFTPChannelSession::sendPending() {
    while (sent_ < pending_.size()) {
        std::size_t count = carrier_.write(pending_.data() + sent_, pending_.size() - sent_);
        if (count == 0) break;
        sent_ += count;
    }
    if (sent_ == pending_.size()) {
        pending_.clear();
        sent_ = 0;
    } else if (sent_ >= kBacklogLimit) {
        pending_.erase(0, sent_);  // keep the buffer from creeping forward forever
        sent_ = 0;
    }
}

void SFTPChannelSession::finishWhenDone() {
    if (finished_ || backlog() > 0) return;
    if (!clientEOF_ && session_.isOpen()) return;
    finished_ = true;
    carrier_.finish();
}

}  // namespace velto
