#include "MacAmbervaleKit/core/MainActor.hpp"

#include <pthread.h>

#include "MacAmbervaleKit/core/BlockingWork.hpp"

namespace velto {

MainActor::MainActor() = default;

MainActor::~MainActor() {
    stop();
    // A worker still holding a result for a coroutine here would post it
    // into the freed context.
    BlockingWork::waitForResumesOn(io_);
}

void MainActor::start() {
    std::lock_guard lock(mutex_);
    if (work_) return;
    // A thread left over from a stop on the actor's own thread has finished
    // its loop by now or is about to; it must be gone before run() again.
    if (thread_.joinable()) thread_.join();
    io_.restart();
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { runLoop(); });
}

void MainActor::stop() {
    std::thread finished;
    {
        std::lock_guard lock(mutex_);
        work_.reset();
        io_.stop();
        if (isCurrent() || !thread_.joinable()) return;
        finished = std::move(thread_);
    }
    finished.join();
}

bool MainActor::isRunning() const {
    std::lock_guard lock(mutex_);
    return work_.has_value();
}

bool MainActor::isCurrent() const { return io_.get_executor().running_in_this_thread(); }

void MainActor::requireWaitable() const {
    if (isCurrent()) throw std::logic_error("MainActor: waiting on the actor from its own thread would deadlock");
    if (!isRunning()) throw std::logic_error("MainActor: not running");
}

void MainActor::runLoop() {
    pthread_setname_np(pthread_self(), "main-actor");
    io_.run();
}

}  // namespace velto
