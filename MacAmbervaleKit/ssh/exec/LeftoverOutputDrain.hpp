#pragma once

#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace velto {

// Reads, and drops, what processes a command left behind (`(sleep 1; echo
// progress) &`, a daemon) still write to the command's output pipes once the
// command's exit has been reported. Without a reader their next write would
// kill them with SIGPIPE; sshd keeps reading until every writer has closed,
// and so does this. The bytes go nowhere: the client has its exit report,
// and nothing is buffered.
//
// One thread for the whole host polls every read end handed to it and closes
// each at end-of-file, that is once its last writer has closed it or ended;
// the thread runs only while it holds one. It belongs to no connection, so a
// job outlives the connection (and the connection's thread) that started it.
// At most maxHeld ends are held at once, host-wide: each costs the host a
// descriptor for as long as a leftover process keeps it open. An end handed
// in beyond that is closed at once, as before, and its writer meets a pipe
// without a reader. A teammate's leftover processes end with its sandbox, so
// their ends come back at once; only the owner's can stay long.
class LeftoverOutputDrain {
public:
    static constexpr std::size_t kMaxHeld = 1024;

    explicit LeftoverOutputDrain(std::size_t maxHeld = kMaxHeld);
    // Closes every end still held: their writers' next writes fail.
    ~LeftoverOutputDrain();
    LeftoverOutputDrain(const LeftoverOutputDrain&) = delete;
    LeftoverOutputDrain& operator=(const LeftoverOutputDrain&) = delete;

    // The host's drain, for every connection.
    static LeftoverOutputDrain& shared();

    // Takes the read end of a pipe, which it owns from here on whatever the
    // answer; false when maxHeld ends are held already and this one was
    // closed.
    bool adopt(int fd);
    // How many ends are held now.
    std::size_t held() const;

private:
    void run();
    // Takes the ends handed in since the last round; false once the thread
    // is to end (nothing held, or the drain is going away).
    bool takeAdopted();
    void pollOnce();
    // Reads what the end holds now; false at end-of-file or an error.
    static bool dropAvailable(int fd);
    void wake() const;
    void release(std::size_t count);

    const std::size_t maxHeld_;
    int wakeFd_ = -1;
    mutable std::mutex lock_;
    std::vector<int> adopted_;
    std::size_t count_ = 0;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;
    // Only the drain's thread touches these.
    std::vector<int> watched_;
};

}  // namespace velto
