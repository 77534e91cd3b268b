#include "MacAmbervaleKit/tools/MCPLineReader.hpp"
#include "platform/PollTimeout.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "protocol/wire/Error.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {
namespace {

}  // namespace

MCPLineReader::MCPLineReader(int fd) : fd_(fd), chunk_(std::make_unique_for_overwrite<char[]>(kReadSize)) {}

// The first pending line, once one is whole: the line, or nothing for one
// that is not UTF-8. None while no line feed is pending.
std::optional<std::optional<std::string>> MCPLineReader::takePendingLine() {
    const auto feed = pending_.find('\n');
    if (feed == std::string::npos) return std::nullopt;
    std::string line;
    if (feed + 1 == pending_.size()) {
        // The usual case, one whole reply and nothing behind it: moved, not copied.
        line = std::move(pending_);
        line.pop_back();
        pending_.clear();
    } else {
        line = pending_.substr(0, feed);
        pending_.erase(0, feed + 1);
    }
    if (!isValidUTF8(line)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(line));
}

// Waits for bytes until the deadline and appends what one read gives; false
// when the deadline passed first or the output ended.
bool MCPLineReader::readAvailable(std::chrono::steady_clock::time_point deadline) {
    pollfd watched{fd_, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&watched, 1, pollMillisecondsUntil(deadline))) < 0 && errno == EINTR) {
    }
    if (ready <= 0) return false;
    ssize_t got;
    while ((got = ::read(fd_, chunk_.get(), kReadSize)) < 0 && errno == EINTR) {
    }
    // An event loop that also watches the output leaves it non-blocking.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (got <= 0) {
        ended_ = true;
        return false;
    }
    pending_.append(chunk_.get(), static_cast<std::size_t>(got));
    return true;
}

void MCPLineReader::received(std::size_t count) {
    if (count == 0) {
        ended_ = true;
        return;
    }
    pending_.append(chunk_.get(), std::min(count, kReadSize));
}

std::optional<std::string> MCPLineReader::pendingLine() {
    if (auto line = takePendingLine()) return std::move(*line);
    refuseOverlongLine();
    return std::nullopt;
}

void MCPLineReader::refuseOverlongLine() const {
    if (pending_.size() > kMaxLineBytes) throw Error("MCPProxy", 4, "MCP stdout line too large");
}

std::optional<std::string> MCPLineReader::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto line = takePendingLine()) return std::move(*line);
        refuseOverlongLine();
        if (ended_ || !readAvailable(deadline)) return std::nullopt;
    }
}

}  // namespace velto
