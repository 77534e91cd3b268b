#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "MacAmbervaleKit/core/Clock.hpp"

namespace velto {

// Gives the memory a burst of work freed back to the system once the host has
// been quiet for a while, whatever connections stay open. The allocator keeps
// what the threads of a burst freed (SFTP buffers, frames, TLS records) for
// reuse; an idle host holding a busy hour's high-water mark is what users see
// in their process list. Every port notes the end of each connection; once
// kQuietTime passes with no further end, the trim runs once. A host that is
// still busy keeps ending connections and is not disturbed.
class QuietMemoryTrim {
public:
    using Trim = std::function<void()>;

    static constexpr std::chrono::seconds kQuietTime{5};

    QuietMemoryTrim(Clock& clock, Clock::Duration quietTime, Trim trim);
    ~QuietMemoryTrim();

    QuietMemoryTrim(const QuietMemoryTrim&) = delete;
    QuietMemoryTrim& operator=(const QuietMemoryTrim&) = delete;

    // A connection (or another unit of load) ended. Cheap and thread-safe.
    void noteLoadEnded();

    // The process's one instance: the system clock, kQuietTime, and the
    // allocator's trim. Never destroyed, so ends noted while the process
    // exits still find it.
    static QuietMemoryTrim& shared();

private:
    void run();
    bool waitForQuiet();

    Clock& clock_;
    const Clock::Duration quietTime_;
    const Trim trim_;
    std::mutex lock_;
    std::condition_variable noted_;
    bool pending_ = false;
    Clock::TimePoint lastEnd_{};
    std::stop_source stop_;
    std::thread thread_;
};

}  // namespace velto
