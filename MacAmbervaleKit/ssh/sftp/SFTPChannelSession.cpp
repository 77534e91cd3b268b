#include "MacAmbervaleKit/ssh/sftp/SFTPChannelSession.hpp"

#include <algorithm>
#include <utility>

namespace velto {
namespace {

// Held client bytes are taken in pieces of this size.
constexpr std::size_t kHeldInputChunk = 256 * 1024;
// Replies that fit in the newest buffer up to this size are copied there, so
// many small ones go out in few writes; larger ones keep their own buffer.
constexpr std::size_t kSharedBufferSize = 256 * 1024;
// Sent buffers kept to be written into again.
constexpr std::size_t kSpareBuffers = 2;

}  // namespace

SFTPChannelSession::SFTPChannelSession(std::shared_ptr<const LocalSFTPDelegate> delegate,
                                       std::optional<std::string> user, Carrier carrier, std::size_t backlogLimit)
    : SFTPChannelSession(std::move(delegate), std::move(user), std::move(carrier),
                         Limits{backlogLimit, 0, backlogLimit}) {}

SFTPChannelSession::SFTPChannelSession(std::shared_ptr<const LocalSFTPDelegate> delegate,
                                       std::optional<std::string> user, Carrier carrier, Limits limits,
                                       SFTPSymlinkOrder symlinkOrder)
    : carrier_(std::move(carrier)),
      backlogLimit_(limits.backlog),
      requestQueueLimit_(limits.requestQueue),
      eagerReplyLimit_(std::min(limits.eagerReplies, limits.backlog)),
      session_(std::move(delegate), std::move(user), [this](std::string& bytes) { queueReplies(bytes); },
               symlinkOrder) {}

std::size_t SFTPChannelSession::clientData(const char* data, std::size_t size) {
    if (finished_ || !session_.isOpen()) return size;  // nobody reads them any more
    // Bytes read out of the channel earlier come first in the stream.
    if (!answerHeldInput()) return 0;
    std::size_t room = replyRoom();
    if (room == 0) return 0;
    return session_.receiveWithin(std::string_view(data, size), room);
}

void SFTPChannelSession::clientEOF() { clientEOF_ = true; }

void SFTPChannelSession::pump() {
    if (finished_ || pumping_) return;
    pumping_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{pumping_};
    // Every libssh call below may run callbacks: a window adjustment, new
    // requests (whose replies land in pending_), the client's end of file.
    // Whatever they bring must be acted on before returning, because the
    // socket they came from is drained and will not wake the loop again. So
    // go round until a whole round changes nothing.
    while (true) {
        const std::uint64_t before = activity_;
        takeHeldInput();
        sendPending();
        if (activity_ == before) break;
    }
    finishWhenDone();
}

bool SFTPChannelSession::wantsInput() const noexcept {
    return !finished_ && session_.isOpen() && backlog() < backlogLimit_ &&
           queuedRequestBytes() <= requestQueueLimit_;
}

// Room for replies to requests answered now.
std::size_t SFTPChannelSession::replyRoom() const noexcept { return roomBelow(eagerReplyLimit_); }

std::size_t SFTPChannelSession::roomBelow(std::size_t limit) const noexcept {
    return backlog() < limit ? limit - backlog() : 0;
}

bool SFTPChannelSession::answerHeldInput() { return answerHeldInputWithin(eagerReplyLimit_); }

// Answers the bytes read out of the channel and left over while fewer than
// limit reply bytes wait; true once none is left. Each call of the session
// answers at least one request or keeps an incomplete one while there is
// room, so this ends.
bool SFTPChannelSession::answerHeldInputWithin(std::size_t limit) {
    while (heldUsed_ < heldInput_.size()) {
        if (!session_.isOpen()) break;
        std::size_t room = roomBelow(limit);
        if (room == 0) return false;
        heldUsed_ += session_.receiveWithin(std::string_view(heldInput_).substr(heldUsed_), room);
    }
    heldInput_.clear();
    heldUsed_ = 0;
    return true;
}

// Reads client bytes the channel holds while the session wants them. A read
// cannot be given back, so what the session does not answer is queued here,
// at most one read's worth beyond the request queue limit.
void SFTPChannelSession::takeHeldInput() {
    readBuffer_.resize(kHeldInputChunk);
    while (session_.isOpen()) {
        answerHeldInput();
        if (!wantsInput()) break;
        // The read may run the data callback (libssh polls the socket when it
        // holds nothing), which answers what arrives then: those bytes come
        // before the ones the read returns.
        std::size_t count = carrier_.takeHeldInput(readBuffer_.data(), readBuffer_.size());
        if (count == 0) break;
        activity_ += count;
        queueHeldInput(std::string_view(readBuffer_.data(), count));
    }
    // A full queue stops reading; answering it as far as the backlog limit
    // lets reading go on as long as it would without a queue.
    if (queuedRequestBytes() > requestQueueLimit_) answerHeldInputWithin(backlogLimit_);
}

void SFTPChannelSession::queueHeldInput(std::string_view bytes) {
    if (heldUsed_ == heldInput_.size()) {
        heldInput_.assign(bytes);
        heldUsed_ = 0;
        return;
    }
    if (heldUsed_ >= heldInput_.size() - heldUsed_) {  // moving the smaller part keeps the cost linear
        heldInput_.erase(0, heldUsed_);
        heldUsed_ = 0;
    }
    heldInput_.append(bytes);
}

void SFTPChannelSession::queueReplies(std::string& bytes) {
    activity_ += bytes.size();
    if (bytes.empty()) return;
    pendingBytes_ += bytes.size();
    if (!pending_.empty() && pending_.back().size() + bytes.size() <= kSharedBufferSize) {
        pending_.back().append(bytes);
        return;
    }
    pending_.push_back(std::move(bytes));
    bytes.clear();
    if (!spare_.empty()) {
        bytes.swap(spare_.back());
        spare_.pop_back();
    }
}

void SFTPChannelSession::sendPending() {
    while (!pending_.empty()) {
        // Each write may take in new requests whose replies land behind the
        // unsent ones, so a client with requests in flight keeps this loop
        // going; a buffer is let go as soon as it is out.
        const std::string& front = pending_.front();
        std::size_t count = carrier_.write(front.data() + sent_, front.size() - sent_);
        if (count == 0) break;
        sent_ += count;
        activity_ += count;
        dropSentFront();
    }
}

void SFTPChannelSession::dropSentFront() {
    if (pending_.empty() || sent_ < pending_.front().size()) return;
    pendingBytes_ -= pending_.front().size();
    sent_ = 0;
    if (spare_.size() < kSpareBuffers) {
        spare_.push_back(std::move(pending_.front()));
        spare_.back().clear();
    }
    pending_.pop_front();
}

void SFTPChannelSession::finishWhenDone() {
    if (finished_ || backlog() > 0) return;
    if (session_.isOpen() && (!clientEOF_ || heldUsed_ < heldInput_.size())) return;
    finished_ = true;
    carrier_.finish();
}

}  // namespace velto
