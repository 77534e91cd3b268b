#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/GioLibrary.hpp"

namespace velto {

// A GCancellable that cancels itself after a time limit, so a synchronous
// D-Bus call to a bus or service that never answers gives up instead of
// holding its thread forever. Internal to the platform layers.
class GioDeadline {
public:
    explicit GioDeadline(std::chrono::milliseconds limit);
    ~GioDeadline();
    GioDeadline(const GioDeadline&) = delete;
    GioDeadline& operator=(const GioDeadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    bool expired() const { return gio().cancellable_is_cancelled(cancellable_); }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    std::thread watcher_;
};

}  // namespace velto
