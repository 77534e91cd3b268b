#include "platform/GioDeadline.hpp"

namespace velto {

GioDeadline::GioDeadline(std::chrono::milliseconds limit) : cancellable_(gio().cancellable_new()) {
    watcher_ = std::thread([this, limit] {
        std::unique_lock lock(mutex_);
        if (!finished_.wait_for(lock, limit, [this] { return done_; })) gio().cancellable_cancel(cancellable_);
    });
}

GioDeadline::~GioDeadline() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    finished_.notify_all();
    watcher_.join();
    gio().object_unref(cancellable_);
}

}  // namespace velto
