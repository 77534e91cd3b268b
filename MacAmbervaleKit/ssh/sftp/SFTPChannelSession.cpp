#include "MacAmbervaleKit/ssh/sftp/SFTPChannelSession.hpp"

#include <utility>

namespace velto {
namespace {

// Held client bytes are taken in pieces of this size.
constexpr std::size_t kHeldInputChunk = 256 * 1024;
// Sent bytes at the front of the reply buffer worth moving the rest for.
constexpr std::size_t kCompactAfter = 256 * 1024;

}  // namespace

SFTPChannelSession::SFTPChannelSession(std::shared_ptr<const LocalSFTPDelegate> delegate,
                                       std::optional<std::string> user, Carrier carrier, std::size_t backlogLimit)
    : carrier_(std::move(carrier)),
      backlogLimit_(backlogLimit),
      session_(std::move(delegate), std::move(user), [this](std::string_view bytes) {
          pending_.append(bytes);
          activity_ += bytes.size();
      }) {}

std::size_t SFTPChannelSession::clientData(const char* data, std::size_t size) {
    if (finished_ || !session_.isOpen()) return size;  // nobody reads them any more
    if (backlog() >= backlogLimit_) return 0;
    session_.receive(std::string_view(data, size));
    return size;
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
        heldInput_.resize(kHeldInputChunk);
        while (session_.isOpen() && backlog() < backlogLimit_) {
            std::size_t count = carrier_.takeHeldInput(heldInput_.data(), heldInput_.size());
            if (count == 0) break;
            activity_ += count;
            session_.receive(std::string_view(heldInput_.data(), count));
        }
        sendPending();
        if (activity_ == before) break;
    }
    finishWhenDone();
}

void SFTPChannelSession::sendPending() {
    while (sent_ < pending_.size()) {
        std::size_t count = carrier_.write(pending_.data() + sent_, pending_.size() - sent_);
        if (count == 0) break;
        sent_ += count;
        activity_ += count;
    }
    if (sent_ == pending_.size()) {
        pending_.clear();
        sent_ = 0;
    } else if (sent_ >= kCompactAfter && sent_ >= pending_.size() - sent_) {
        // A client that keeps its requests in flight never lets the buffer
        // drain; without this it would creep forward through fresh memory.
        // Moving the smaller unsent half keeps the cost linear.
        pending_.erase(0, sent_);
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
