#include "MacAmbervaleKit/core/FairWorkerPool.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/core/LogLineText.hpp"

namespace velto {

FairWorkerPool::FairWorkerPool(std::size_t threads, std::size_t threadBound, Log log)
    : perPartyLimit_(threads > 1 ? threads - 1 : 1),
      threadBound_(std::max({threads, threadBound, std::size_t{1}})),
      log_(std::move(log)) {
    std::lock_guard guard(lock_);
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
        Worker& worker = workers_.emplace_back();
        worker.thread = std::thread([this, &worker] { work(worker); });
        idle_.push_back(&worker);
        ++live_;
    }
}

FairWorkerPool::~FairWorkerPool() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        for (auto& worker : workers_) worker.assigned.notify_all();
    }
    // No thread is added once stopping_ is set, so the list keeps its shape.
    for (auto& worker : workers_) {
        if (worker.thread.joinable()) worker.thread.join();
    }
}

void FairWorkerPool::submit(const std::string& party, std::function<void()> job) {
    std::vector<std::string> lines;
    std::list<Worker> ended;
    {
        std::lock_guard guard(lock_);
        PartyQueue& queue = parties_[party];
        if (queue.waiting.empty()) turn_.push_back(party);
        queue.waiting.push_back(std::move(job));
        lines = schedule();
        ended = takeEnded();
    }
    for (auto& worker : ended) worker.thread.join();
    writeLog(lines);
}

std::size_t FairWorkerPool::threadCount() {
    std::lock_guard guard(lock_);
    return live_;
}

bool FairWorkerPool::waitForThreadsAtMost(std::size_t count, std::chrono::milliseconds bound) {
    std::unique_lock guard(lock_);
    return threadsChanged_.wait_for(guard, bound, [&] { return live_ <= count; });
}

std::function<void()> FairWorkerPool::takeNext(std::string& party, std::size_t limit) {
    for (auto next = turn_.begin(); next != turn_.end(); ++next) {
        PartyQueue& queue = parties_.at(*next);
        if (queue.running >= limit) continue;
        party = *next;
        std::function<void()> job = std::move(queue.waiting.front());
        queue.waiting.pop_front();
        ++queue.running;
        queue.waitLogged = false;
        turn_.erase(next);
        if (!queue.waiting.empty()) turn_.push_back(party);
        return job;
    }
    return {};
}

void FairWorkerPool::finish(const std::string& party) {
    PartyQueue& queue = parties_.at(party);
    --queue.running;
    if (queue.running == 0 && queue.waiting.empty()) parties_.erase(party);
}

std::vector<std::string> FairWorkerPool::schedule() {
    std::vector<std::string> lines;
    if (stopping_) return lines;
    while (!idle_.empty()) {
        std::string party;
        std::function<void()> job = takeNext(party, perPartyLimit_);
        if (!job) break;
        Worker* worker = idle_.back();
        idle_.pop_back();
        worker->party = std::move(party);
        worker->job = std::move(job);
        worker->assigned.notify_one();
    }
    // Every base worker is busy now, or no job may run on one. A party
    // with nothing running must not wait behind the others' slow jobs.
    std::string cause = "all " + std::to_string(threadBound_) + " threads are busy";
    while (live_ < threadBound_) {
        std::string party;
        std::function<void()> job = takeNext(party, 1);
        if (!job) break;
        try {
            startExtra(party, job);
        } catch (const std::system_error& error) {
            // Back where it was, first in turn; a base worker takes it.
            PartyQueue& queue = parties_.at(party);
            --queue.running;
            queue.waiting.push_front(std::move(job));
            std::erase(turn_, party);
            turn_.push_front(party);
            cause = std::string("no thread can be started: ") + error.what();
            break;
        }
    }
    for (const auto& name : turn_) {
        PartyQueue& queue = parties_.at(name);
        if (queue.running > 0 || queue.waitLogged) continue;
        queue.waitLogged = true;
        lines.push_back("blocking work of " + LogLineText::clientText(name) + " waits for a worker: " + cause);
    }
    return lines;
}

void FairWorkerPool::startExtra(const std::string& party, std::function<void()>& job) {
    Worker& worker = workers_.emplace_back();
    worker.extra = true;
    worker.party = party;
    worker.job = std::move(job);
    try {
        worker.thread = std::thread([this, &worker] { work(worker); });
    } catch (...) {
        job = std::move(worker.job);
        workers_.pop_back();
        throw;
    }
    ++live_;
}

std::list<FairWorkerPool::Worker> FairWorkerPool::takeEnded() {
    std::list<Worker> ended;
    for (auto worker = workers_.begin(); worker != workers_.end();) {
        auto next = std::next(worker);
        if (worker->ended) ended.splice(ended.end(), workers_, worker);
        worker = next;
    }
    return ended;
}

void FairWorkerPool::writeLog(const std::vector<std::string>& lines) const {
    for (const auto& line : lines) {
        if (log_) {
            log_(line);
        } else {
            logRuntime(line);
        }
    }
}

void FairWorkerPool::work(Worker& self) {
    pthread_setname_np(pthread_self(), self.extra ? "blocking-extra" : "blocking-work");
    std::unique_lock lock(lock_);
    for (;;) {
        self.assigned.wait(lock, [&] { return stopping_ || self.job; });
        // Jobs still queued at the end hold resumes for contexts that are
        // gone by now; they are dropped unrun, as an Asio pool drops them.
        if (stopping_) break;
        std::function<void()> job = std::move(self.job);
        self.job = nullptr;
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        finish(self.party);
        if (stopping_) break;
        // An extra thread serves only parties with nothing running, so that
        // no party holds more than one; a base worker waits for the next.
        if (self.extra) {
            self.job = takeNext(self.party, 1);
        } else {
            idle_.push_back(&self);
        }
        const std::vector<std::string> lines = schedule();
        if (!lines.empty()) {
            lock.unlock();
            writeLog(lines);
            lock.lock();
        }
        if (self.extra && !self.job) break;
    }
    self.ended = self.extra;
    --live_;
    threadsChanged_.notify_all();
}

}  // namespace velto
