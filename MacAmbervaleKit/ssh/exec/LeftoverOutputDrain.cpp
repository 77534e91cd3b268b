#include "MacAmbervaleKit/ssh/exec/LeftoverOutputDrain.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace velto {
namespace {

// Reads per end and round: a writer that never pauses does not starve the others.
constexpr int kReadsPerRound = 16;
constexpr std::size_t kDropChunk = 64 * 1024;

}  // namespace

LeftoverOutputDrain::LeftoverOutputDrain(std::size_t maxHeld)
    : maxHeld_(maxHeld), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

LeftoverOutputDrain::~LeftoverOutputDrain() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    for (int fd : watched_) ::close(fd);
    for (int fd : adopted_) ::close(fd);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

LeftoverOutputDrain& LeftoverOutputDrain::shared() {
    // Never destroyed: a connection may still hand an end in while the host
    // exits, and the ends close with the process anyway.
    static auto* drain = new LeftoverOutputDrain();
    return *drain;
}

bool LeftoverOutputDrain::adopt(int fd) {
    if (fd < 0) return false;
    std::lock_guard guard(lock_);
    const int flags = ::fcntl(fd, F_GETFL);
    if (wakeFd_ < 0 || stopping_ || count_ >= maxHeld_ || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        ::close(fd);
        return false;
    }
    adopted_.push_back(fd);
    ++count_;
    if (running_) {
        wake();
        return true;
    }
    // The last thread found nothing to hold and has ended, or is ending
    // without taking the lock again.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

std::size_t LeftoverOutputDrain::held() const {
    std::lock_guard guard(lock_);
    return count_;
}

void LeftoverOutputDrain::run() {
    while (takeAdopted()) pollOnce();
}

bool LeftoverOutputDrain::takeAdopted() {
    std::lock_guard guard(lock_);
    watched_.insert(watched_.end(), adopted_.begin(), adopted_.end());
    adopted_.clear();
    if (stopping_ || watched_.empty()) {
        running_ = false;
        return false;
    }
    return true;
}

void LeftoverOutputDrain::pollOnce() {
    std::vector<pollfd> fds;
    fds.reserve(watched_.size() + 1);
    fds.push_back(pollfd{wakeFd_, POLLIN, 0});
    for (int fd : watched_) fds.push_back(pollfd{fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) <= 0) return;
    if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto ignored = ::read(wakeFd_, &count, sizeof count);
    }
    std::vector<int> still;
    still.reserve(watched_.size());
    for (std::size_t i = 0; i < watched_.size(); ++i) {
        const int fd = watched_[i];
        if (fds[i + 1].revents == 0 || dropAvailable(fd)) {
            still.push_back(fd);
        } else {
            ::close(fd);
        }
    }
    const std::size_t closed = watched_.size() - still.size();
    watched_.swap(still);
    if (closed > 0) release(closed);
}

bool LeftoverOutputDrain::dropAvailable(int fd) {
    char sink[kDropChunk];
    for (int read = 0; read < kReadsPerRound; ++read) {
        const ssize_t n = ::read(fd, sink, sizeof sink);
        if (n > 0) continue;
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN;
    }
    return true;
}

void LeftoverOutputDrain::wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wakeFd_, &one, sizeof one);
}

void LeftoverOutputDrain::release(std::size_t count) {
    std::lock_guard guard(lock_);
    count_ -= count;
}

}  // namespace velto
