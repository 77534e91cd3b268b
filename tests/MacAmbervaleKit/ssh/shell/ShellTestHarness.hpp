#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/ssh/shell/DurableShellSessionStore.hpp"
#include "MacAmbervaleKit/ssh/shell/IShellChannel.hpp"
#include "MacAmbervaleKit/ssh/shell/ProcessShellSession.hpp"
#include "support/TestSupport.hpp"

namespace velto::test {

// A channel as libssh gives it to a shell: it takes output while its window
// allows, and keeps client bytes the terminal did not take until the session
// asks for them again, queueing later bytes behind them.
class FakeShellChannel final : public IShellChannel {
public:
    std::size_t write(const char* data, std::size_t size) override {
        std::size_t n = std::min({size, window, maxPerWrite});
        if (window != kUnlimited) window -= n;
        received.append(data, n);
        // The window closes for good once the client has seen this text.
        if (!closeAfter.empty() && received.find(closeAfter) != std::string::npos) window = 0;
        return n;
    }
    bool outputBacklogged() override { return false; }
    std::size_t takeHeldInput(char* buffer, std::size_t size) override {
        std::size_t n = std::min(size, held.size());
        std::copy_n(held.data(), n, buffer);
        held.erase(0, n);
        // What a channel's own callbacks may do while it is read.
        if (duringTake) std::exchange(duringTake, nullptr)();
        return n;
    }
    void finish(const std::optional<ChildExit>& exit) override {
        ++finishCount;
        finished = exit;
    }

    // Client data arriving on the channel.
    void send(ProcessShellSession& session, const std::string& data) {
        held += data;
        if (held.empty()) return;
        std::size_t taken = session.clientData(held.data(), held.size());
        held.erase(0, taken);
    }

    // What the client got after the first marker.
    std::string afterMarker() const {
        auto end = received.find(DurableShellSessionStore::markerTerminator);
        return end == std::string::npos ? std::string() : received.substr(end + 1);
    }

    static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();
    std::size_t window = kUnlimited;
    std::size_t maxPerWrite = kUnlimited;
    std::string closeAfter;
    std::string received;
    std::string held;
    int finishCount = 0;
    std::optional<ChildExit> finished;
    std::function<void()> duringTake;
};

// Turns the session's part of a connection loop until `done` holds; false
// after 30 s. Waits only on the session's own descriptors.
inline bool runUntil(ProcessShellSession& session, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<pollfd> fds;
    for (;;) {
        session.pump();
        if (done()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        fds.clear();
        session.appendPollDescriptors(fds);
        if (fds.empty()) return done();
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) > 0) session.handleEvents(fds);
    }
}

inline bool receivedText(ProcessShellSession& session, FakeShellChannel& channel, const std::string& text) {
    return runUntil(session, [&] { return channel.received.find(text) != std::string::npos; });
}

// A home folder in which zsh starts quietly: an empty .zshrc keeps the
// first-run wizard away.
class ShellHome {
public:
    ShellHome() { writeFile(dir_ / ".zshrc", ""); }
    std::string path() const { return dir_.path().string(); }
    std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

    // A FIFO in the folder: a shell blocked reading it goes on once the test
    // writes a line, so the test decides when the shell prints.
    std::string fifo(const std::string& name) const {
        auto file = (dir_ / name).string();
        ::mkfifo(file.c_str(), 0600);
        return file;
    }

private:
    TempDir dir_;
};

// Writes a line into a FIFO once the shell has opened it for reading (the
// open waits for that); false when the shell did not within 30 s.
inline bool writeFifo(const std::string& fifo, const std::string& line) {
    auto writer = std::async(std::launch::async, [fifo, line] {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(fd);
        return ok;
    });
    if (writer.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return writer.get();
    // Release the waiting writer with a reader of our own.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.wait();
    if (reader >= 0) ::close(reader);
    return false;
}

}  // namespace velto::test
