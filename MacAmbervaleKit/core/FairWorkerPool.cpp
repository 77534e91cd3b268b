#include "MacAmbervaleKit/core/FairWorkerPool.hpp"

#include <pthread.h>

#include <algorithm>

namespace velto {

FairWorkerPool::FairWorkerPool(std::size_t threads)
    : perPartyLimit_(threads > 1 ? threads - 1 : 1) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { work(); });
}

FairWorkerPool::~FairWorkerPool() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void FairWorkerPool::submit(const std::string& party, std::function<void()> job) {
    {
        std::lock_guard guard(lock_);
        PartyQueue& queue = parties_[party];
        if (queue.waiting.empty()) turn_.push_back(party);
        queue.waiting.push_back(std::move(job));
    }
    ready_.notify_one();
}

std::function<void()> FairWorkerPool::takeNext(std::string& party) {
    for (auto next = turn_.begin(); next != turn_.end(); ++next) {
        PartyQueue& queue = parties_.at(*next);
        if (queue.running >= perPartyLimit_) continue;
        party = *next;
        std::function<void()> job = std::move(queue.waiting.front());
        queue.waiting.pop_front();
        ++queue.running;
        turn_.erase(next);
        if (!queue.waiting.empty()) turn_.push_back(party);
        return job;
    }
    return {};
}

void FairWorkerPool::work() {
    pthread_setname_np(pthread_self(), "blocking-work");
    std::unique_lock lock(lock_);
    for (;;) {
        std::string party;
        std::function<void()> job;
        ready_.wait(lock, [&] { return stopping_ || (job = takeNext(party)); });
        // Jobs still queued at the end hold resumes for contexts that are
        // gone by now; they are dropped unrun, as an Asio pool drops them.
        if (!job) return;
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        PartyQueue& queue = parties_.at(party);
        --queue.running;
        if (queue.running == 0 && queue.waiting.empty()) parties_.erase(party);
        // A party held at its limit may take this worker now.
        ready_.notify_all();
    }
}

}  // namespace velto
