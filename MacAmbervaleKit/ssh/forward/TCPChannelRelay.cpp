#include "MacAmbervaleKit/ssh/forward/TCPChannelRelay.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace velto {
namespace {

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// A buffer that once held a large take is let go rather than kept at that size
// for the rest of the pair's life.
constexpr std::size_t kKeptCapacity = 4 * TCPChannelRelay::kReadChunk;

}  // namespace

TCPChannelRelay::TCPChannelRelay(UniqueFd socket, IForwardChannel& channel, ExtendedDataPolicy policy)
    : socket_(std::move(socket)), channel_(channel), policy_(policy), readBuffer_(kReadChunk) {
    // Bytes may have reached the channel before the relay was attached.
    channelHolds_ = channel_.heldInput() > 0;
}

std::size_t TCPChannelRelay::clientData(const char* data, std::size_t size) {
    // Nowhere to go: taking them keeps the client from stalling until the
    // pair is torn down.
    if (finished_ || failed_ || clientClosed_ || socketWriteShut_) return size;
    // Older bytes still wait for the socket: these stay in the channel behind them.
    if (towardSocketSent_ < towardSocket_.size() || !socketWritable_) {
        channelHolds_ = size > 0;
        return 0;
    }
    while (true) {
        const ssize_t sent = ::send(socket_.get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            const auto taken = static_cast<std::size_t>(sent);
            channelHolds_ = taken < size;
            if (channelHolds_) socketWritable_ = false;
            return taken;
        }
        if (errno == EINTR) continue;
        if (wouldBlock(errno)) {
            socketWritable_ = false;
            channelHolds_ = size > 0;
            return 0;
        }
        failed_ = true;
        return size;
    }
}

std::size_t TCPChannelRelay::clientExtendedData(std::size_t size) {
    if (policy_ == ExtendedDataPolicy::closeChannel) failed_ = true;
    return size;
}

void TCPChannelRelay::clientEOF() { clientEOF_ = true; }

void TCPChannelRelay::clientClosed() { clientClosed_ = true; }

bool TCPChannelRelay::wantsSocketRead() {
    if (socketEOF_ || clientClosed_ || failed_ || finished_) return false;
    if (towardChannelSent_ < towardChannel_.size()) return false;
    return channel_.writable() > 0;
}

bool TCPChannelRelay::wantsSocketWrite() const {
    if (failed_ || finished_) return false;
    return towardSocketSent_ < towardSocket_.size() || channelHolds_;
}

void TCPChannelRelay::appendPollDescriptors(std::vector<pollfd>& fds) {
    short events = 0;
    if (wantsSocketRead()) events |= POLLIN;
    if (wantsSocketWrite()) events |= POLLOUT;
    pollIndex_ = fds.size();
    // Without interest the socket is left out: a hang-up that cannot be acted
    // on yet must not keep waking the loop.
    fds.push_back(pollfd{events != 0 ? socket_.get() : -1, events, 0});
}

void TCPChannelRelay::handleEvents(const std::vector<pollfd>& fds) {
    if (pollIndex_ >= fds.size()) return;
    const short revents = fds[pollIndex_].revents;
    pollIndex_ = static_cast<std::size_t>(-1);
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) socketReadable_ = true;
    if ((revents & (POLLOUT | POLLHUP | POLLERR)) != 0) socketWritable_ = true;
}

void TCPChannelRelay::pump() {
    if (finished_) return;
    if (!failed_) flushTowardSocket();
    if (!failed_) relayFromSocket();
    settle();
}

void TCPChannelRelay::flushTowardSocket() {
    while (!failed_) {
        if (towardSocketSent_ < towardSocket_.size()) {
            if (!socketWritable_) return;
            const ssize_t sent = ::send(socket_.get(), towardSocket_.data() + towardSocketSent_,
                                        towardSocket_.size() - towardSocketSent_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                towardSocketSent_ += static_cast<std::size_t>(sent);
            } else if (sent < 0 && wouldBlock(errno)) {
                socketWritable_ = false;
                return;
            } else if (sent < 0 && errno != EINTR) {
                failed_ = true;
            }
            continue;
        }
        towardSocket_.clear();
        towardSocketSent_ = 0;
        if (towardSocket_.capacity() > kKeptCapacity) std::vector<char>().swap(towardSocket_);
        if (!channelHolds_ || channelClosed_) return;
        takeHeldInput();
        if (towardSocket_.empty()) return;
    }
}

// Takes everything the channel holds in one piece, so that the channel only
// opens the client's window again once the relay has nothing of its own left
// to write: the relay's buffer stays within one window.
void TCPChannelRelay::takeHeldInput() {
    const std::size_t held = channel_.heldInput();
    if (held == 0) {
        channelHolds_ = false;
        return;
    }
    towardSocket_.erase(towardSocket_.begin(), towardSocket_.begin() + static_cast<std::ptrdiff_t>(towardSocketSent_));
    towardSocketSent_ = 0;
    const std::size_t start = towardSocket_.size();
    towardSocket_.resize(start + held);
    const std::size_t taken = channel_.takeHeldInput(towardSocket_.data() + start, held);
    towardSocket_.resize(start + taken);
    channelHolds_ = taken < held;
}

void TCPChannelRelay::relayFromSocket() {
    for (int reads = 0; reads < kReadsPerPump; ++reads) {
        if (!drainTowardChannel()) return;
        if (socketEOF_ || clientClosed_ || failed_ || !socketReadable_) return;
        const std::size_t room = std::min(channel_.writable(), kReadChunk);
        if (room == 0) return;
        const ssize_t got = ::recv(socket_.get(), readBuffer_.data(), room, MSG_DONTWAIT);
        if (got > 0) {
            const auto size = static_cast<std::size_t>(got);
            const std::size_t taken = channel_.write(readBuffer_.data(), size);
            if (taken < size) {
                towardChannel_.assign(readBuffer_.data() + taken, readBuffer_.data() + size);
                towardChannelSent_ = 0;
            }
        } else if (got == 0) {
            socketEOF_ = true;
        } else if (wouldBlock(errno)) {
            socketReadable_ = false;
        } else if (errno != EINTR) {
            failed_ = true;
        }
    }
}

// Answers whether nothing read from the socket still waits for the channel.
bool TCPChannelRelay::drainTowardChannel() {
    while (towardChannelSent_ < towardChannel_.size()) {
        const std::size_t taken =
            channel_.write(towardChannel_.data() + towardChannelSent_, towardChannel_.size() - towardChannelSent_);
        if (taken == 0) return false;
        towardChannelSent_ += taken;
    }
    towardChannel_.clear();
    towardChannelSent_ = 0;
    return true;
}

void TCPChannelRelay::settle() {
    if (finished_) return;
    if (failed_) {
        finish();
        return;
    }
    if (clientClosed_) {
        // What the client sent before closing is still written out; the
        // channel itself can go now.
        if (channelHolds_ && !channelClosed_) takeHeldInput();
        closeChannel();
        flushTowardSocket();
        if (failed_ || towardSocketSent_ >= towardSocket_.size()) finish();
        return;
    }
    if (clientEOF_ && !socketWriteShut_ && !channelHolds_ && towardSocketSent_ >= towardSocket_.size()) {
        shutdownSocketWrite();
    }
    if (socketEOF_ && !channelEOFSent_ && towardChannelSent_ >= towardChannel_.size()) {
        channel_.sendEOF();
        channelEOFSent_ = true;
    }
    if (socketWriteShut_ && channelEOFSent_) finish();
}

void TCPChannelRelay::shutdownSocketWrite() {
    ::shutdown(socket_.get(), SHUT_WR);
    socketWriteShut_ = true;
}

void TCPChannelRelay::closeChannel() {
    if (channelClosed_) return;
    channelClosed_ = true;
    channelHolds_ = false;
    channel_.close();
}

void TCPChannelRelay::finish() {
    closeChannel();
    socket_.reset();
    towardSocket_ = {};
    towardChannel_ = {};
    towardSocketSent_ = towardChannelSent_ = 0;
    finished_ = true;
}

void TCPChannelRelay::abort() {
    socket_.reset();
    finished_ = true;
}

std::size_t TCPChannelRelay::bufferedBytes() const noexcept {
    return (towardSocket_.size() - towardSocketSent_) + (towardChannel_.size() - towardChannelSent_);
}

}  // namespace velto
