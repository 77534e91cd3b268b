#include "MacAmbervaleKit/ssh/exec/LeftoverOutputDrain.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;

// A pipe whose read end goes to the drain; the test keeps the write end.
struct HandedPipe {
    int read = -1;
    int write = -1;
    HandedPipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~HandedPipe() { closeWriter(); }
    void closeWriter() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

// Whether the pipe has lost its reader: a write would fail (EPIPE).
bool readerGone(int writeEnd) {
    pollfd end{writeEnd, POLLOUT, 0};
    return ::poll(&end, 1, 0) == 1 && (end.revents & POLLERR) != 0;
}

// Writes all of `size` bytes, waiting for room; false when the pipe has no
// reader or no room came within the bound.
bool writeAll(int fd, std::size_t size) {
    const std::string chunk(4096, 'x');
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::size_t written = 0;
    while (written < size) {
        pollfd end{fd, POLLOUT, 0};
        if (::poll(&end, 1, 60000) != 1 || (end.revents & POLLERR) != 0) return false;
        const ssize_t n = ::write(fd, chunk.data(), std::min(chunk.size(), size - written));
        if (n > 0) written += static_cast<std::size_t>(n);
        else if (errno != EAGAIN && errno != EINTR) return false;
    }
    return true;
}

// The drain's count falling to `count`; false when it did not within the bound.
bool heldFallsTo(const LeftoverOutputDrain& drain, std::size_t count) {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (drain.held() > count) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(1ms);
    }
    return drain.held() == count;
}

TEST(LeftoverOutputDrain, AnEndIsReadAndDroppedUntilItsLastWriterClosesIt) {
    LeftoverOutputDrain drain;
    HandedPipe pipe;
    const int second = ::fcntl(pipe.write, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(drain.adopt(pipe.read));
    // Far more than a pipe holds: only a reader that goes on lets it through.
    EXPECT_TRUE(writeAll(pipe.write, 4 * 1024 * 1024));
    pipe.closeWriter();
    EXPECT_TRUE(writeAll(second, 1024 * 1024)) << "the end went while a writer still had it open";
    EXPECT_EQ(drain.held(), 1u);
    ::close(second);
    EXPECT_TRUE(heldFallsTo(drain, 0));
}

TEST(LeftoverOutputDrain, EndsBeyondItsBoundCloseAtOnceAndRoomComesBackAsWritersEnd) {
    LeftoverOutputDrain drain(2);
    HandedPipe first, second, third, fourth;
    ASSERT_TRUE(drain.adopt(first.read));
    ASSERT_TRUE(drain.adopt(second.read));
    EXPECT_FALSE(drain.adopt(third.read));
    EXPECT_TRUE(readerGone(third.write)) << "an end past the bound stayed open";
    EXPECT_FALSE(readerGone(first.write));
    EXPECT_FALSE(readerGone(second.write));
    first.closeWriter();
    ASSERT_TRUE(heldFallsTo(drain, 1));
    EXPECT_TRUE(drain.adopt(fourth.read));
    EXPECT_TRUE(writeAll(fourth.write, 1024 * 1024));
}

TEST(LeftoverOutputDrain, EndsStillHeldCloseWithTheDrain) {
    HandedPipe pipe;
    {
        LeftoverOutputDrain drain;
        ASSERT_TRUE(drain.adopt(pipe.read));
        EXPECT_FALSE(readerGone(pipe.write));
    }
    EXPECT_TRUE(readerGone(pipe.write));
}

TEST(LeftoverOutputDrain, ItsThreadComesBackForEndsHandedInAfterItHadNoneLeft) {
    LeftoverOutputDrain drain;
    for (int round = 0; round < 3; ++round) {
        HandedPipe pipe;
        ASSERT_TRUE(drain.adopt(pipe.read));
        EXPECT_TRUE(writeAll(pipe.write, 256 * 1024)) << "round " << round;
        pipe.closeWriter();
        ASSERT_TRUE(heldFallsTo(drain, 0)) << "round " << round;
    }
}

}  // namespace
}  // namespace velto
